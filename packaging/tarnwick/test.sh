#!/bin/sh
# SPDX-License-Identifier: ISC
# The package's own test, as OpenWrt's packages CI runs it: on the target's
# root file system with the package installed,
#
#   test.sh PACKAGE VERSION
#
# PACKAGE tarnwick or udpsink: its program's --version prints VERSION (the
# package's release, as in 0.1.0-r1, is not part of what it prints). When
# both programs are installed, udpsink, listening on port 9930, receives
# the status record of a `tarnwick stat` whose configuration points at
# 127.0.0.1:9930; /etc/config/lorawan is put back as it was afterwards.
# Every wait is bounded; the only process it stops is the udpsink it
# started. Exit status 0 when every check passed.
set -u

package=${1:-}
version=${2:-}
version=${version%-r[0-9]*}
version=${version%-[0-9]*}
if [ -z "$package" ] || [ -z "$version" ]; then
	echo "usage: test.sh PACKAGE VERSION" >&2
	exit 2
fi

failed=0
fail() {
	echo "test.sh: FAIL: $*"
	failed=1
}

# A short pause: fractions of a second where sleep takes them.
pause() {
	sleep 0.1 2>/dev/null || sleep 1
}

# PROGRAM --version: exit status 0, and the version in what it prints.
check_version() {
	out=$("$1" --version 2>&1)
	status=$?
	[ "$status" -eq 0 ] || fail "$1 --version: exit status $status"
	case $out in
	*"$version"*) echo "test.sh: $1 --version: $out" ;;
	*) fail "$1 --version printed '$out', not the version $version" ;;
	esac
}

config=/etc/config/lorawan
work=
sink=
finish() {
	if [ -n "$sink" ]; then
		kill "$sink" 2>/dev/null
		wait "$sink" 2>/dev/null
	fi
	if [ -n "$work" ]; then
		if [ -e "$work/lorawan" ]; then
			cp -p "$work/lorawan" "$config"
		else
			rm -f "$config"
		fi
		rm -rf "$work"
	fi
}
trap finish EXIT
trap 'exit 1' INT TERM

# Lines in udpsink's output so far.
lines() {
	wc -l <"$work/udpsink.out"
}

# udpsink receives the status record of `tarnwick stat` on loopback: its
# first line says it listens, the next one is the datagram (protocol 2: it
# begins with the version byte 2).
stat_exchange() {
	work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-test.XXXXXX") || {
		fail "no temporary folder"
		return
	}
	[ ! -e "$config" ] || cp -p "$config" "$work/lorawan" || {
		fail "cannot keep a copy of $config"
		return
	}
	mkdir -p /etc/config
	cat >"$config" <<-'EOF'
		config lorawan 'general'
			option server '127.0.0.1'
			option port '9930'
			option gateway_id '0016c001ff10a235'
			option protocol '2'
	EOF

	: >"$work/udpsink.out"
	udpsink >>"$work/udpsink.out" 2>&1 &
	sink=$!
	i=0
	while [ "$i" -lt 50 ] && [ "$(lines)" -lt 1 ]; do
		kill -0 "$sink" 2>/dev/null || break
		pause
		i=$((i + 1))
	done
	if [ "$(head -n 1 "$work/udpsink.out")" != "Listening on port 9930" ]; then
		fail "udpsink does not listen: $(head -n 1 "$work/udpsink.out")"
		return
	fi

	tarnwick stat || fail "tarnwick stat: exit status $?"
	i=0
	while [ "$i" -lt 50 ] && [ "$(lines)" -lt 2 ]; do
		pause
		i=$((i + 1))
	done
	line=$(sed -n 2p "$work/udpsink.out")
	case $line in
	"$(printf '\002')"*) echo "test.sh: udpsink received the status record of tarnwick stat" ;;
	*) fail "udpsink received no status record from tarnwick stat ($(lines) lines)" ;;
	esac
}

case $package in
tarnwick | udpsink) check_version "$package" ;;
*)
	echo "test.sh: no test for package $package"
	exit 0
	;;
esac
if command -v tarnwick >/dev/null && command -v udpsink >/dev/null; then
	stat_exchange
else
	echo "test.sh: tarnwick and udpsink are not both installed: no stat exchange"
fi
exit "$failed"
