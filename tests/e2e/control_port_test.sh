# The control port comes from ORVALIS_CONTROL_PORT; a second player on a port already taken
# says so once on standard error and runs on without its server; a value that is not a port
# is reported and the default 8080 is used.
. "$(dirname "$0")/remote_lib.sh"

port=9123
ORVALIS_CONTROL_PORT=$port start_player
win=$(wait_for_window) || fail "no window appeared"
for _ in $(seq 1 50); do
    [ "$(curl -s --max-time 5 "http://127.0.0.1:$port/version")" = 4929 ] && break
    sleep 0.2
done
[ "$(curl -s --max-time 5 -H "Host: localhost:$port" "http://127.0.0.1:$port/version")" = 4929 ] ||
    fail "no answer on port $port"
curl -s --max-time 2 -o /dev/null "$CONTROL/version" && fail "something answers on 8080 as well"
grep -q 'Control server' "$WORK/player.err" && fail "the first player reports a problem: $(cat "$WORK/player.err")"
pass "the server listens on ORVALIS_CONTROL_PORT"

ORVALIS_CONTROL_PORT=$port "$PLAYER" >"$WORK/second.out" 2>"$WORK/second.err" &
second=$!
sleep 4
kill -0 "$second" 2>/dev/null || fail "the second player ended: $(cat "$WORK/second.err")"
expected="Control server not started: port $port is already in use; the player runs without it."
[ "$(grep -c 'Control server' "$WORK/second.err")" = 1 ] || fail "not one report: $(cat "$WORK/second.err")"
grep -qxF "$expected" "$WORK/second.err" || fail "the report reads: $(cat "$WORK/second.err")"
[ "$(curl -s --max-time 5 "http://127.0.0.1:$port/version")" = 4929 ] || fail "the first player stopped answering"
kill "$second"
wait "$second" 2>/dev/null
pass "a second player on a taken port says so once and runs on"

send_keys "$win" Escape
wait_for_exit 10 || fail "Escape did not end the player"

wait_for_free_port
ORVALIS_CONTROL_PORT=http start_player
win=$(wait_for_window) || fail "no window appeared"
wait_for_server || fail "the default port does not answer"
grep -qxF 'ORVALIS_CONTROL_PORT="http" is not a port (1 to 65535); the control server uses 8080.' "$WORK/player.err" ||
    fail "no report of the bad setting: $(cat "$WORK/player.err")"
send_keys "$win" Escape
wait_for_exit 10 || fail "Escape did not end the player"
pass "a setting that is not a port is reported and 8080 is used"
