#!/bin/sh
# SPDX-License-Identifier: ISC
# The package's test.sh as OpenWrt's packages CI runs it, against this
# build's programs: each run in private mount and network namespaces
# (private_run --net: loopback is the only network, port 9930 is the run's
# own), with the programs on PATH and the shipped /etc/config/lorawan as the
# run's own /etc/config.
#
#   test_sh_test.sh PRIVATE_RUN TEST_SH SHIPPED_CONFIG TARNWICK UDPSINK VERSION
#
# TARNWICK_TEST_TARNWICK, TARNWICK_TEST_UDPSINK and TARNWICK_TEST_WRAPPER
# name other programs under test and their launcher, as for the rig (see
# tests/support/tarnwick_run.h). Besides the package's programs, stand-ins
# that print another version or send nothing must make test.sh fail.
set -eu

private_run=$1
test_sh=$2
shipped=$3
tarnwick=${TARNWICK_TEST_TARNWICK:-$4}
udpsink=${TARNWICK_TEST_UDPSINK:-$5}
version=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-test-sh.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# The command that starts program $1, under the launcher when one is set.
launch() {
    if [ -n "${TARNWICK_TEST_WRAPPER:-}" ]; then
        echo "$TARNWICK_TEST_WRAPPER" | sed "s|{argv0}|$1|g" | tr -d '\n'
        echo " $1"
    else
        echo "$1"
    fi
}

# A program on the run's PATH: $1 its name, $2 the real program, $3 what it
# does with --version ("" the real program's answer), $4 what it does with
# stat ("" the same). The real program does everything else.
stand_in() {
    {
        echo '#!/bin/sh'
        [ -z "$3" ] || echo "[ \"\$*\" != --version ] || { $3; }"
        [ -z "$4" ] || echo "[ \"\$*\" != stat ] || { $4; }"
        echo "exec $(launch "$2") \"\$@\""
    } >"$dir/bin/$1"
    chmod +x "$dir/bin/$1"
}

# name | package | --version of tarnwick | its stat | the exit status
# test.sh must give | a line its output must hold
while IFS='|' read -r name package version_does stat_does want_status want_line; do
    dir=$work/$name
    mkdir -p "$dir/etc/config" "$dir/var/iot" "$dir/bin" "$dir/tmp"
    cp "$shipped" "$dir/etc/config/lorawan"
    stand_in tarnwick "$tarnwick" "$version_does" "$stat_does"
    stand_in udpsink "$udpsink" "" ""
    was_failed=$failed
    failed=0
    status=0
    "$private_run" --net --syslog --timeout 60 "$dir" -- \
        env PATH="$dir/bin:$PATH" TMPDIR="$dir/tmp" sh "$test_sh" "$package" "$version-r1" >"$dir/out" 2>&1 ||
        status=$?
    [ "$status" -eq "$want_status" ] || fail "$name: exit status $status, want $want_status"
    grep -qF -- "$want_line" "$dir/out" || fail "$name: no line '$want_line'"
    cmp -s "$shipped" "$dir/etc/config/lorawan" || fail "$name: /etc/config/lorawan not put back"
    [ -z "$(ls -A "$dir/tmp")" ] || fail "$name: test.sh left files in TMPDIR"
    [ "$failed" -eq 0 ] || { echo "--- what test.sh printed ($name):"; cat "$dir/out"; }
    [ "$was_failed" -eq 0 ] || failed=1
done <<CASES
tarnwick|tarnwick|||0|test.sh: udpsink received the status record of tarnwick stat
udpsink|udpsink|||0|test.sh: udpsink --version: udpsink $version
wrong version|tarnwick|echo tarnwick 9.9.9; exit 0||1|test.sh: FAIL: tarnwick --version printed 'tarnwick 9.9.9', not the version $version
version fails|tarnwick|echo tarnwick $version; exit 1||1|test.sh: FAIL: tarnwick --version: exit status 1
stat sends nothing|tarnwick||exit 0|1|test.sh: FAIL: udpsink received no status record from tarnwick stat
CASES

[ "$failed" -eq 0 ] && echo "test.sh: all cases passed"
exit "$failed"
