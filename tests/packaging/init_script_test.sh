#!/bin/sh
# SPDX-License-Identifier: ISC
# The status loop's init script on this host, in a stub procd environment:
# config_load / config_get answer from a configuration file through the
# lookup CLI (the built-in UCI reader), and the procd_* calls are recorded.
#
#   init_script_test.sh LOOKUP INIT_SCRIPT
#
# For each value of stat_interval: whether an instance is started and with
# which command, and the line logged for a value it cannot use; then the
# command itself runs for a few seconds with a stand-in for tarnwick, which
# must be called again and again. The same for the keep-alive instance and
# keepalive / downlink, whose loop must start `tarnwick pull` again before
# the last one has stopped listening, whether that one failed or not.
# Without gateway_id no instance starts and one line says so at each start;
# every start makes the frames' folder (IOT_DIR, here under the test's own
# folder) when it is missing.
set -eu

lookup=$1
script=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-init.XXXXXX")
loop_pid=
cleanup() {
    [ -n "$loop_pid" ] && kill "$loop_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# The stub environment.
config_load() { :; }
config_get() { # VAR SECTION OPTION DEFAULT
    answer=$("$lookup" "$work/lorawan" "$2" "$3")
    case $answer in
    "FOUND "*) eval "$1=\${answer#FOUND }" ;;
    *) eval "$1=\${4:-}" ;;
    esac
}
procd_open_instance() { echo "open $*" >>"$work/procd"; }
procd_set_param() { echo "param $*" >>"$work/procd"; }
procd_close_instance() { echo "close" >>"$work/procd"; }
procd_add_reload_trigger() { echo "trigger $*" >>"$work/procd"; }
logger() { echo "$*" >>"$work/log"; }

# The lines the script logs, as logger got them.
STAT_INTERVAL_LINE="-t tarnwick -p daemon.notice stat_interval is not a whole number of seconds: no status loop (30 is usual, 0 none)"
KEEPALIVE_LINE="-t tarnwick -p daemon.notice keepalive is not a whole number from 5 to 30 (seconds): no keep-alive (10 is usual, 0 none)"
GATEWAY_ID_LINE="-t tarnwick -p daemon.notice gateway_id is not set: the status loop and the keep-alive start once it is (uci set lorawan.general.gateway_id=...; uci commit lorawan; reload_config)"

# start_service with stat_interval set to $1, keepalive to $2, downlink to
# $3 and gateway_id to $4 ("-" for no option; no argument: none for the
# first three, a valid EUI for gateway_id); what the stub procd saw, in
# $work/procd, and what was logged, in $work/log.
start_with() {
    {
        echo "config lorawan 'general'"
        echo "	option server '127.0.0.1'"
        [ "${4-0016c001ff10a235}" = "-" ] || echo "	option gateway_id '${4-0016c001ff10a235}'"
        [ "$1" = "-" ] || echo "	option stat_interval '$1'"
        [ "${2:--}" = "-" ] || echo "	option keepalive '$2'"
        [ "${3:--}" = "-" ] || echo "	option downlink '$3'"
    } >"$work/lorawan"
    : >"$work/procd"
    : >"$work/log"
    (
        # shellcheck disable=SC1090
        . "$script"
        # shellcheck disable=SC2034 # read by the script's start_service
        IOT_DIR=$work/iot
        start_service
    )
}

# interval | the command procd is given ("" for no instance) | "log" when
# one line must say that the value is not a whole number
while IFS='|' read -r interval want logged; do
    start_with "$interval"
    got=$(sed -n 's/^param command //p' "$work/procd")
    [ "$got" = "$want" ] || fail "stat_interval '$interval': command '$got', want '$want'"
    want_log=
    [ "$logged" != log ] || want_log=$STAT_INTERVAL_LINE
    [ "$(cat "$work/log")" = "$want_log" ] || fail "stat_interval '$interval': logged '$(cat "$work/log")'"
    if [ -n "$want" ]; then
        grep -qx "param respawn" "$work/procd" || fail "stat_interval '$interval': no respawn"
        [ "$(head -n 1 "$work/procd")" = "open stat" ] || fail "stat_interval '$interval': no instance opened"
        [ "$(tail -n 1 "$work/procd")" = "close" ] || fail "stat_interval '$interval': instance not closed"
    fi
done <<'CASES'
30|/bin/sh -c while :; do /usr/bin/tarnwick stat; sleep 30; done|
300|/bin/sh -c while :; do /usr/bin/tarnwick stat; sleep 300; done|
0||
-||
||
abc||log
-5||log
2.5||log
30s||log
CASES

# The command of instance $1 in what the stub procd saw ("" for none).
instance_command() {
    awk -v name="$1" '$0 == "open " name { on = 1; next }
        on && /^param command / { sub(/^param command /, ""); print }
        $0 == "close" { on = 0 }' "$work/procd"
}

# keepalive | downlink | the keep-alive instance's command ("" for none) |
# "log" when one line must say the value is of no use; the status loop
# stays as it is beside it.
# "loop N": the loop that starts a pull every N seconds.
while IFS='|' read -r keepalive downlink want logged; do
    start_with 30 "$keepalive" "$downlink"
    case $want in
    "loop "*) want="/bin/sh -c while :; do /usr/bin/tarnwick pull & sleep ${want#loop }; done" ;;
    esac
    what="keepalive '$keepalive' downlink '$downlink'"
    got=$(instance_command keepalive)
    [ "$got" = "$want" ] || fail "$what: command '$got', want '$want'"
    want_log=
    [ "$logged" != log ] || want_log=$KEEPALIVE_LINE
    [ "$(cat "$work/log")" = "$want_log" ] || fail "$what: logged '$(cat "$work/log")'"
    [ "$(instance_command stat)" = "/bin/sh -c while :; do /usr/bin/tarnwick stat; sleep 30; done" ] ||
        fail "$what: the status loop changed"
    if [ -n "$want" ]; then
        [ "$(grep -c "^param respawn$" "$work/procd")" -eq 2 ] || fail "$what: no respawn for both instances"
        [ "$(tail -n 1 "$work/procd")" = "close" ] || fail "$what: instance not closed"
    fi
done <<'CASES'
10|-|loop 9|
5|1|loop 4|
30|-|loop 29|
0010|-|loop 9|
10|0||
10|00||
junk|0||
10|yes|loop 9|
-|-||
0|-||
000|-||
4|-||log
31|-||log
100|-||log
junk|-||log
-10|-||log
7.5|-||log
|-||
CASES

# Without a status loop the keep-alive instance is the only one.
start_with 0 10
[ "$(head -n 1 "$work/procd")" = "open keepalive" ] || fail "keepalive without stat_interval: no instance opened"
[ "$(instance_command keepalive)" = "/bin/sh -c while :; do /usr/bin/tarnwick pull & sleep 9; done" ] ||
    fail "keepalive without stat_interval: no loop"

# Without gateway_id (no option, or an empty one) no instance starts, and
# one line says so at every start (a reload is a start again). Set, the
# loops start.
for gateway_id in - ""; do
    for start in 1 2; do
        start_with 30 10 - "$gateway_id"
        [ ! -s "$work/procd" ] || fail "gateway_id '$gateway_id', start $start: procd was given $(cat "$work/procd")"
        [ "$(cat "$work/log")" = "$GATEWAY_ID_LINE" ] ||
            fail "gateway_id '$gateway_id', start $start: logged '$(cat "$work/log")'"
    done
done
start_with 30 10 - 0016c001ff10a235
[ "$(grep -c "^open " "$work/procd")" -eq 2 ] && [ ! -s "$work/log" ] ||
    fail "gateway_id set: instances $(grep -c "^open " "$work/procd"), logged '$(cat "$work/log")'"

# The frames' folder: made at every start when missing, gateway_id set or
# not, root's (the script's user's) and 0755 whatever the umask; one that
# exists is left as it is, with what it holds.
for gateway_id in 0016c001ff10a235 -; do
    rm -rf "$work/iot"
    (umask 077 && start_with 30 - - "$gateway_id")
    if [ ! -d "$work/iot" ]; then
        fail "gateway_id '$gateway_id': no $work/iot made"
    else
        [ "$(stat -c '%a %u' "$work/iot")" = "755 $(id -u)" ] ||
            fail "gateway_id '$gateway_id': $work/iot made as $(stat -c '%a %u' "$work/iot")"
    fi
done
chmod 0700 "$work/iot"
echo frame >"$work/iot/data"
start_with 30
[ "$(stat -c %a "$work/iot")" = 700 ] && [ "$(cat "$work/iot/data")" = frame ] ||
    fail "an existing $work/iot was changed"

# The reload trigger names the configuration.
( . "$script"; service_triggers )
grep -qx "trigger lorawan" "$work/procd" || fail "no reload trigger on lorawan"

# The loop itself, with a stand-in for tarnwick that notes each call: at an
# interval of 1 s it calls `tarnwick stat` again and again.
cat >"$work/tarnwick" <<STUB
#!/bin/sh
echo "\$*" >>"$work/calls"
STUB
chmod +x "$work/tarnwick"
start_with 1
command=$(sed -n 's/^param command \/bin\/sh -c //p' "$work/procd" | sed "s|/usr/bin/tarnwick|$work/tarnwick|")
/bin/sh -c "$command" &
loop_pid=$!
sleep 2.5
kill "$loop_pid"
wait "$loop_pid" 2>/dev/null || true
loop_pid=
calls=$(grep -cx "stat" "$work/calls" || true)
[ "$calls" -ge 2 ] && [ "$calls" -le 4 ] || fail "the loop called tarnwick stat $calls times in 2.5 s at 1 s"

# The keep-alive loop at keepalive 5 with a stand-in for `tarnwick pull`
# that listens its 5 s and ends with status $1, over 9.5 s: it is started
# at 0, 4 and 8 s, each start while the last run still listens.
keepalive_runs() {
    cat >"$work/tarnwick" <<STUB
#!/bin/sh
echo "start \$(date +%s%N)" >>"$work/calls"
echo "\$\$" >>"$work/pids"
sleep 5
echo "end \$(date +%s%N)" >>"$work/calls"
exit $1
STUB
    : >"$work/calls"
    : >"$work/pids"
    start_with 0 5
    command=$(instance_command keepalive | sed 's|^/bin/sh -c ||' | sed "s|/usr/bin/tarnwick|$work/tarnwick|")
    /bin/sh -c "$command" &
    loop_pid=$!
    sleep 9.5
    kill "$loop_pid"
    wait "$loop_pid" 2>/dev/null || true
    loop_pid=
    # The stand-ins still listening end here, before the next round counts.
    # shellcheck disable=SC2046
    kill $(cat "$work/pids") 2>/dev/null || true
}
# A run that fails is the case that must not make a tight loop (the loop
# does not look at the status: one that succeeds runs the same).
keepalive_runs 1
starts=$(grep -c "^start" "$work/calls" || true)
[ "$starts" -eq 3 ] || fail "the keep-alive loop started tarnwick pull $starts times in 9.5 s"
# The second start comes before the end of the first run.
second_start=$(grep "^start" "$work/calls" | sed -n 2p | cut -d' ' -f2)
first_end=$(grep "^end" "$work/calls" | sed -n 1p | cut -d' ' -f2)
[ -n "$second_start" ] && [ -n "$first_end" ] && [ "$second_start" -lt "$first_end" ] ||
    fail "the second pull did not start while the first still listened"
[ "$failed" -eq 0 ] && echo "init script: all cases passed"
exit "$failed"
