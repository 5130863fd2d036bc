# A walkthrough of the sample house with real keys: every saved scene, home, walking and turning.
# No frame after the first may stall the window (the bound is generous: it catches a freeze, not
# a slow machine), and the control server answers while the camera flies.
. "$(dirname "$0")/lib.sh"

STALL_MS=4000
port=$((20000 + $$ % 20000))

"$BUILD_DIR/orvalis-pack" sample "$WORK/sample.pkg" --quality draft --texel 16 >/dev/null 2>"$WORK/pack.err" ||
    fail "orvalis-pack sample failed: $(tail -n 3 "$WORK/pack.err")"

ORVALIS_FRAME_TIMES=1 ORVALIS_CONTROL_PORT=$port start_player "$WORK/sample.pkg"
win=$(wait_for_window) || fail "no window"
for _ in $(seq 1 300); do
    grep -q '^frame [0-9]* ms quality' "$WORK/player.err" && break
    sleep 0.1
done
grep -q '^frame [0-9]* ms quality' "$WORK/player.err" || fail "no steady frame within 30 s of the start"

# answers_quickly: the control server's version within two seconds.
answers_quickly() { [ "$(curl -s -m 2 "http://127.0.0.1:$port/version")" = 4929 ]; }
answers_quickly || fail "the control server does not answer after the first frames"

for key in 1 2 3 4 5; do
    send_keys "$win" "$key"
    sleep 1
    answers_quickly || fail "the control server does not answer during the flight to scene $key"
    sleep 1.5
done
send_keys "$win" r
sleep 1
xdotool keydown w
sleep 2
xdotool keydown Left
sleep 1.5
xdotool keyup Left
xdotool keyup w
sleep 0.5
kill "$PLAYER_PID" 2>/dev/null
wait "$PLAYER_PID" 2>/dev/null
PLAYER_PID=""

frames=$(grep -c '^frame ' "$WORK/player.err")
[ "$frames" -gt 100 ] || fail "only $frames frames drawn"
longest=$(grep '^frame ' "$WORK/player.err" | tail -n +2 | awk '$2 > m { m = $2 } END { print m + 0 }')
[ "$longest" -le "$STALL_MS" ] || fail "a frame after the first took $longest ms"
pass "walkthrough: $frames frames, longest after the first $longest ms"
