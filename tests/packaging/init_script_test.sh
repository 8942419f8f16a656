#!/bin/sh
# SPDX-License-Identifier: ISC
# The status loop's init script on this host, in a stub procd environment:
# config_load / config_get answer from a configuration file through the
# lookup CLI (the built-in UCI reader), and the procd_* calls are recorded.
#
#   init_script_test.sh LOOKUP INIT_SCRIPT
#
# For each value of stat_interval: whether an instance is started and with
# which command; then the command itself runs for a few seconds with a
# stand-in for tarnwick, which must be called again and again. The same for
# the keep-alive instance and keepalive / downlink, whose loop must start
# `tarnwick pull` again before the last one has stopped listening, whether
# that one failed or not.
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
    *) eval "$1=\$4" ;;
    esac
}
procd_open_instance() { echo "open $*" >>"$work/procd"; }
procd_set_param() { echo "param $*" >>"$work/procd"; }
procd_close_instance() { echo "close" >>"$work/procd"; }
procd_add_reload_trigger() { echo "trigger $*" >>"$work/procd"; }

# start_service with stat_interval set to $1, keepalive to $2 and downlink
# to $3 ("-" or no argument for no option); what the stub procd saw, in
# $work/procd.
start_with() {
    {
        echo "config lorawan 'general'"
        echo "	option server '127.0.0.1'"
        [ "$1" = "-" ] || echo "	option stat_interval '$1'"
        [ "${2:--}" = "-" ] || echo "	option keepalive '$2'"
        [ "${3:--}" = "-" ] || echo "	option downlink '$3'"
    } >"$work/lorawan"
    : >"$work/procd"
    (
        # shellcheck disable=SC1090
        . "$script"
        start_service
    )
}

# interval | the command procd is given ("" for no instance)
while IFS='|' read -r interval want; do
    start_with "$interval"
    got=$(sed -n 's/^param command //p' "$work/procd")
    [ "$got" = "$want" ] || fail "stat_interval '$interval': command '$got', want '$want'"
    if [ -n "$want" ]; then
        grep -qx "param respawn" "$work/procd" || fail "stat_interval '$interval': no respawn"
        [ "$(head -n 1 "$work/procd")" = "open stat" ] || fail "stat_interval '$interval': no instance opened"
        [ "$(tail -n 1 "$work/procd")" = "close" ] || fail "stat_interval '$interval': instance not closed"
    fi
done <<'CASES'
30|/bin/sh -c while :; do /usr/bin/tarnwick stat; sleep 30; done
300|/bin/sh -c while :; do /usr/bin/tarnwick stat; sleep 300; done
0|
-|
|
abc|
-5|
2.5|
CASES

# The command of instance $1 in what the stub procd saw ("" for none).
instance_command() {
    awk -v name="$1" '$0 == "open " name { on = 1; next }
        on && /^param command / { sub(/^param command /, ""); print }
        $0 == "close" { on = 0 }' "$work/procd"
}

# keepalive | downlink | the keep-alive instance's command ("" for none);
# the status loop stays as it is beside it.
# "loop N": the loop that starts a pull every N seconds.
while IFS='|' read -r keepalive downlink want; do
    start_with 30 "$keepalive" "$downlink"
    case $want in
    "loop "*) want="/bin/sh -c while :; do /usr/bin/tarnwick pull & sleep ${want#loop }; done" ;;
    esac
    what="keepalive '$keepalive' downlink '$downlink'"
    got=$(instance_command keepalive)
    [ "$got" = "$want" ] || fail "$what: command '$got', want '$want'"
    [ "$(instance_command stat)" = "/bin/sh -c while :; do /usr/bin/tarnwick stat; sleep 30; done" ] ||
        fail "$what: the status loop changed"
    if [ -n "$want" ]; then
        [ "$(grep -c "^param respawn$" "$work/procd")" -eq 2 ] || fail "$what: no respawn for both instances"
        [ "$(tail -n 1 "$work/procd")" = "close" ] || fail "$what: instance not closed"
    fi
done <<'CASES'
10|-|loop 9
5|1|loop 4
30|-|loop 29
0010|-|loop 9
10|0|
10|00|
10|yes|loop 9
-|-|
0|-|
000|-|
4|-|
31|-|
100|-|
junk|-|
-10|-|
7.5|-|
|-|
CASES

# Without a status loop the keep-alive instance is the only one.
start_with 0 10
[ "$(head -n 1 "$work/procd")" = "open keepalive" ] || fail "keepalive without stat_interval: no instance opened"
[ "$(instance_command keepalive)" = "/bin/sh -c while :; do /usr/bin/tarnwick pull & sleep 9; done" ] ||
    fail "keepalive without stat_interval: no loop"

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
