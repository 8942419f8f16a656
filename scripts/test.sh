#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds tarnwick and udpsink and runs every test that this machine can run:
#
#   scripts/test.sh
#
# Three builds of the programs, each with its unit tests, the UCI
# conformance corpus and the checks of the programs:
# 1. gcc-builtin    g++ as shipped (-Os), the built-in UCI reader;
# 2. gcc-release    g++ as packagers build: Release (-O3) with
#                   -D_GLIBCXX_ASSERTIONS, a default of some distributions;
# 3. clang-libuci   clang and the libuci backend, where an installed libuci
#                   is given by TARNWICK_LIBUCI_PREFIX (an OpenWrt SDK's
#                   staging directory, say), plus the conformance corpus and
#                   the differential test over the real libuci; without it
#    clang-builtin  clang with the built-in reader.
# The system tests (the rig, tests/system, tests/udpsink) are built once, in
# the first build, the host test build, and run against each build's
# programs, which they take from TARNWICK_TEST_TARNWICK and
# TARNWICK_TEST_UDPSINK. They mostly wait for their programs' five-second
# pulls, so TARNWICK_SYSTEM_TEST_JOBS of them (default 8) run side by side:
# more makes the runs that are timed late on a loaded machine.
#
#   scripts/test.sh --host-build
#
# only builds the host test build (scripts/router.sh and
# scripts/hardening.sh run it against their programs). TARNWICK_BUILD_ROOT
# is the folder of the builds (default build/).
#
# The system tests run the programs in private mount namespaces: they need
# root or unprivileged user namespaces. Where neither is available the
# script stops once with a message; `ctest --test-dir build/gcc-builtin -LE
# system` then runs everything else.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
builds=${TARNWICK_BUILD_ROOT:-$top/build}
host="$builds/gcc-builtin"
"$top/scripts/deps.sh"

jobs=$(nproc 2>/dev/null || echo 2)
system_jobs=${TARNWICK_SYSTEM_TEST_JOBS:-8}

if [ "$(id -u)" -ne 0 ] && ! unshare --user --map-root-user --mount true 2>/dev/null; then
    echo "test.sh: the system tests need root or unprivileged user namespaces" >&2
    echo "(sysctl kernel.unprivileged_userns_clone=1); without them run" >&2
    echo "  ctest --test-dir $host -LE system" >&2
    exit 1
fi

build() { # build-dir, cmake options...
    dir=$1
    shift
    cmake -S "$top" -B "$dir" -G Ninja -DTARNWICK_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# The host test build: the first build, with the system tests. Built by
# one script at a time (.ci/run runs router.sh beside this script).
mkdir -p "$builds"
exec 8>"$builds/gcc-builtin.lock"
flock 8
CC=gcc CXX=g++ build "$host" -DTARNWICK_UCI=builtin -DTARNWICK_SYSTEM_TESTS=ON
flock -u 8
exec 8>&-
[ "${1:-}" = "--host-build" ] && exit 0

release="$builds/gcc-release"
CC=gcc CXX=g++ build "$release" -DTARNWICK_UCI=builtin -DTARNWICK_SYSTEM_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS
if [ -n "${TARNWICK_LIBUCI_PREFIX:-}" ]; then
    clang="$builds/clang-libuci"
    # libuci finds its own libubox there at run time, for the test
    # discovery during the build as for the tests.
    LD_LIBRARY_PATH="$TARNWICK_LIBUCI_PREFIX/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    export LD_LIBRARY_PATH
    CC=clang CXX=clang++ build "$clang" -DTARNWICK_UCI=libuci -DTARNWICK_SYSTEM_TESTS=OFF \
        -DTARNWICK_LIBUCI_PREFIX="$TARNWICK_LIBUCI_PREFIX"
else
    clang="$builds/clang-builtin"
    CC=clang CXX=clang++ build "$clang" -DTARNWICK_UCI=builtin -DTARNWICK_SYSTEM_TESTS=OFF
fi

# The tests of each build: its own (the host test build's without the
# system tests), then the host test build's system tests against its
# programs. The system tests mostly wait for their programs' five-second
# pulls: many run side by side.
failed=""
for dir in "$host" "$release" "$clang"; do
    name=$(basename "$dir")
    echo "== $name"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE system || failed="$failed
  $name: its own tests"
    TARNWICK_TEST_TARNWICK="$dir/forwarder/tarnwick" TARNWICK_TEST_UDPSINK="$dir/tools/udpsink/udpsink" \
        ctest --test-dir "$host" --output-on-failure -j "$system_jobs" -L system || failed="$failed
  $name: the system tests against its programs"
done
if [ -z "${TARNWICK_LIBUCI_PREFIX:-}" ]; then
    echo "test.sh: TARNWICK_LIBUCI_PREFIX is not set: the libuci backend, its conformance run"
    echo "and the differential test against libuci are skipped (the built-in reader was tested)"
fi
if [ -n "$failed" ]; then
    echo "test.sh: failed:$failed" >&2
    exit 1
fi
echo "test.sh: every test passed"
