#!/bin/sh
# SPDX-License-Identifier: ISC
# The package Makefile, read by make against a stub of OpenWrt's rules.mk,
# package.mk and cmake.mk (enough to print its variables and run its
# Build/Prepare):
#
#   makefile_test.sh PACKAGE_DIR VERSION CMAKE
#
# Its version is the project's (CMake's project() line); every source it
# watches for a rebuild (PKG_FILE_DEPENDS) exists; the sources it prepares
# are a tree CMake configures; a copy of the package folder alone, with no
# sources two levels up, stops with an error instead of packaging whatever
# lies there.
set -eu

package=$(cd "$1" && pwd)
version=$2
cmake=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-makefile.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

stub=$work/openwrt
mkdir -p "$stub/include"
cat >"$stub/rules.mk" <<'EOF'
INCLUDE_DIR:=$(TOPDIR)/include
INSTALL_DIR:=install -d -m0755
EOF
cat >"$stub/include/package.mk" <<'EOF'
PKG_BUILD_DIR?=$(TOPDIR)/build_dir/$(PKG_NAME)-$(PKG_VERSION)
BuildPackage=
print-%:
	@echo '$($*)'
prepare:
	$(Build/Prepare)
EOF
: >"$stub/include/cmake.mk"

# make on the Makefile in folder $1, with the stub.
stub_make() {
    dir=$1
    shift
    make -s --no-print-directory -C "$dir" TOPDIR="$stub" "$@"
}

got=$(stub_make "$package" print-PKG_VERSION)
[ "$got" = "$version" ] || fail "PKG_VERSION '$got', want the project's '$version'"
[ "$(stub_make "$package" print-PKG_RELEASE)" = 1 ] || fail "PKG_RELEASE is not 1"

depends=$(stub_make "$package" print-PKG_FILE_DEPENDS)
[ -n "$depends" ] || fail "no PKG_FILE_DEPENDS"
for path in $depends; do
    [ -e "$path" ] || fail "PKG_FILE_DEPENDS names $path, which does not exist"
done
for folder in forwarder protocol codec uci tools; do
    case " $depends " in
    *"/$folder "*) ;;
    *) fail "PKG_FILE_DEPENDS leaves out $folder/" ;;
    esac
done

# The prepared sources configure as the package's build does (the built-in
# reader here: this host has no libuci).
stub_make "$package" prepare PKG_BUILD_DIR="$work/prepared" >"$work/prepare.log" 2>&1 ||
    fail "Build/Prepare failed: $(cat "$work/prepare.log")"
[ ! -e "$work/prepared/tests" ] && [ ! -e "$work/prepared/packaging" ] ||
    fail "Build/Prepare copied the tests or the packaging"
"$cmake" -S "$work/prepared" -B "$work/prepared-build" -DBUILD_TESTING=OFF -DTARNWICK_UCI=builtin \
    >"$work/configure.log" 2>&1 || fail "the prepared sources do not configure: $(tail -n 20 "$work/configure.log")"

# The package folder alone, as in an SDK's package/: an error names the
# missing tree; so does a TARNWICK_SRC with a CMakeLists.txt and no
# sources.
mkdir -p "$work/sdk/package" "$work/half"
cp -R "$package" "$work/sdk/package/tarnwick"
cp "$package/../../CMakeLists.txt" "$work/half/"
for how in "alone" "TARNWICK_SRC=$work/half"; do
    if [ "$how" = alone ]; then
        set --
    else
        set -- "$how"
    fi
    if stub_make "$work/sdk/package/tarnwick" "$@" print-PKG_VERSION >"$work/alone.log" 2>&1; then
        fail "$how: make went on without sources"
    fi
    grep -q "holds no tarnwick source tree" "$work/alone.log" || fail "$how: no error naming the missing tree: $(cat "$work/alone.log")"
done

[ "$failed" -eq 0 ] && echo "package Makefile: all cases passed"
exit "$failed"
