#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The end-to-end demo: builds tarnwick and runs one real LoRaWAN uplink frame
# through it against a network-server stub on loopback, as a radio side
# would start it. The gateway speaks protocol version 2. The stub
# acknowledges the PUSH_DATA, answers the PULL_DATA with a PULL_ACK and a
# PULL_RESP whose downlink is timed as a server times it for the device's
# first receive window (RX1: the uplink's tmst plus one second, on its
# frequency and data rate), and prints what crossed the wire, the gateway's
# TX_ACK included. Then the radio side's files are shown: dltx, dldata and
# the downlink queue. tarnwick runs in a private mount namespace where a
# scratch folder supplies /etc/config/lorawan, /var/iot, /var/run and
# /dev/log: the host's files are never touched.
#
# The build goes to build/demo, or to the folder TARNWICK_DEMO_BUILD names.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"

build=${TARNWICK_DEMO_BUILD:-$top/build/demo}
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo.XXXXXX")
stub_pid=
cleanup() {
    [ -n "$stub_pid" ] && kill "$stub_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

echo "== Building tarnwick and the server stub in $build (about 20 s the first time) ..."
started=$SECONDS
if ! { cmake -S "$top" -B "$build" -G Ninja "${launcher[@]}" &&
    cmake --build "$build" --target tarnwick ns_stub private_run; } >"$work/build.txt" 2>&1; then
    tail -n 40 "$work/build.txt"
    echo "DEMO FAILED: the build failed (the last lines of its output above)"
    exit 1
fi
echo "   built in $((SECONDS - started)) s"
echo

# An unconfirmed data up (MHDR 0x40, so a downlink pull follows) from
# DevAddr 26011BDA, FCnt 42, FPort 1, with its encrypted payload and MIC.
uplink_hex=40da1b0126802a00014d210d50694f49e7107d9c0826
# The downlink the server holds: unconfirmed data down, FCnt 7, FPort 1.
downlink_hex=60da1b012600070001d9dc7d8f94

# Three datagrams come from the gateway: PUSH_DATA, PULL_DATA, TX_ACK.
"$build/tests/support/ns_stub" --downlink-hex "$downlink_hex" --rx1 --seconds 15 --count 3 \
    >"$work/wire.txt" &
stub_pid=$!
port=
for _ in $(seq 50); do
    port=$(sed -n 's/^ns_stub listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/wire.txt")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "the server stub did not start" >&2; exit 1; }

# protocol 2: the gateway answers each PULL_RESP with a TX_ACK. The pull
# listens 2 s, long enough for this stub, which answers at once (with a
# real server: pull_window 7).
mkdir -p "$work/root/etc/config" "$work/root/var/iot"
cat >"$work/root/etc/config/lorawan" <<CONFIG
config lorawan 'general'
	option server '127.0.0.1'
	option port '$port'
	option gateway_id 'a840411d2c3b4e5f'
	option mail 'gateway@example.net'
	option lati '52.1'
	option long '114.057865'
	option protocol '2'
	option pull_window '2'
	option pfwd_debug '1'

config lorawan 'radio'
	option SF '7'
	option coderate '5'
	option BW '125'
	option rx_frequency '868100000'
CONFIG
printf '%b' "$(sed 's/../\\x&/g' <<<"$uplink_hex")" >"$work/root/var/iot/data"
size=$(( ${#uplink_hex} / 2 ))

echo "== tarnwick rxpk -57 $size   (/var/iot/data: $uplink_hex)"
set +e
"$build/tests/support/private_run" --syslog --timeout 20 "$work/root" -- \
    "$build/forwarder/tarnwick" rxpk -57 "$size" >"$work/stdout.txt" 2>"$work/syslog.txt"
status=$?
set -e
wait "$stub_pid" || true
stub_pid=

echo "exit status $status"
echo
echo "== What crossed the wire (<- from the gateway, -> from the server)"
cat "$work/wire.txt"
echo
echo "== System log (pfwd_debug 1)"
cat "$work/syslog.txt"
echo
echo "== Standard output of tarnwick"
echo "   (a trace for whoever runs tarnwick by hand: the size and data it took from each"
echo "   PULL_RESP, two \"parser\" lines each; the radio side reads the files below instead)"
cat "$work/stdout.txt"

iot=$work/root/var/iot
failed=0
fail() {
    echo "DEMO FAILED: $*"
    failed=1
}

echo
echo "== /var/iot/dltx (the downlink's transmit parameters for the radio side)"
if [ -f "$iot/dltx" ]; then
    cat "$iot/dltx"
    if grep -qx 'delay_us=1000000' "$iot/dltx" && grep -qx 'imme=0' "$iot/dltx"; then
        echo "-> transmit at tmst, one second after the uplink's tmst (RX1), not at once"
    else
        fail "dltx is not timed one second after the uplink"
    fi
else
    fail "dltx is missing"
fi

echo
echo "== /var/iot/dldata (the payload to transmit)"
if [ -f "$iot/dldata" ]; then
    od -A d -t x1 "$iot/dldata"
    got=$(od -An -v -t x1 "$iot/dldata" | tr -d ' \n')
    if [ "$got" = "$downlink_hex" ]; then
        echo "-> matches the downlink the server held"
    else
        fail "dldata differs from the downlink the server held ($downlink_hex)"
    fi
else
    fail "dldata is missing"
fi

echo
echo "== /var/iot/downlinks/ (the queue: one file per downlink, named by its moment)"
queued=()
if [ -d "$iot/downlinks" ]; then
    mapfile -t queued < <(ls "$iot/downlinks")
fi
for f in "${queued[@]}"; do
    echo "$f:"
    sed 's/^/    /' "$iot/downlinks/$f"
done
if [ "${#queued[@]}" -ne 1 ]; then
    fail "the queue holds ${#queued[@]} files, not 1"
elif ! cmp -s "$iot/downlinks/${queued[0]}" "$iot/dltx"; then
    fail "the queue file differs from dltx"
fi

echo
echo "== /var/iot/pull_data (the PULL_DATA header)"
od -A d -t x1 "$iot/pull_data"

echo
grep -q '^<- TX_ACK version 2 .*"txpk_ack":{"error":"NONE"}' "$work/wire.txt" ||
    fail "no TX_ACK with error NONE reached the server"
[ "$status" -eq 0 ] || fail "tarnwick ended with status $status"
if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "Demo done: the downlink was handed to the radio side for RX1 and the server got its TX_ACK."
