# Holding W from the sample house's home view (flying, smooth motion) carries the eye into the
# living room's north-west corner, against two walls and the floor at once. There it comes to
# rest while W stays down: the traced camera stops changing, and it stays in the room.
. "$(dirname "$0")/lib.sh"

"$BUILD_DIR/orvalis-pack" sample "$WORK/sample.pkg" --quality draft --texel 16 >/dev/null 2>"$WORK/pack.err" ||
    fail "orvalis-pack sample failed: $(tail -n 3 "$WORK/pack.err")"
export ORVALIS_DEBUG_TRACE=1 ORVALIS_FRAME_TIMES=1
start_player "$WORK/sample.pkg"
win=$(wait_for_window) || fail "no window"
capture_window "$win" "$WORK/first.png" || fail "no frame drawn"
xdotool windowfocus --sync "$win" 2>/dev/null
xdotool mousemove --window "$win" 400 300

camera() { grep '^camera ' "$WORK/player.err" | tail -n 1 | awk '{ print $2, $3, $4 }'; }
xdotool keydown w
rest=""
for _ in $(seq 1 90); do
    a=$(camera); f0=$(frames_drawn); sleep 1; b=$(camera); f1=$(frames_drawn)
    # At rest: two reads a second apart agree over at least 20 frames, in the corner (x < 60, y > 720).
    if [ "$a" = "$b" ] && [ $((f1 - f0)) -ge 20 ] && awk -v p="$b" 'BEGIN { split(p, q); exit !(q[1] < 60 && q[2] > 720) }'; then
        rest=$b
        break
    fi
done
last=$(grep '^camera ' "$WORK/player.err" | tail -n 4 | awk '{ print $2, $3, $4 }' | tr '\n' ';')
xdotool keyup w
[ -n "$rest" ] || fail "with W held the eye never comes to rest in the corner; its last places: $last"
# Half the body height (25) from the walls at x = 20 and y = 780, and above the floor.
awk -v p="$rest" 'BEGIN { split(p, q); exit !(q[1] > 44 && q[1] < 47 && q[2] > 753 && q[2] < 756 && q[3] > 5) }' ||
    fail "the eye rests at $rest, not half a body height from the walls"
pass "held into the corner, the eye comes to rest at $rest"

xdotool key Escape
wait_for_exit 10 || fail "no exit"
