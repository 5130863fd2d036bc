# Drivers that lack a required capability or are older than GL 1.4.
. "$(dirname "$0")/lib.sh"

# Without framebuffer objects the player reports the missing row on standard output, the refusal
# on standard error, and ends with status 1.
MESA_EXTENSION_OVERRIDE="-GL_EXT_framebuffer_object" start_player
wait_for_exit 20 || fail "player kept running without framebuffer objects"
[ "$EXIT_STATUS" = 1 ] || fail "exit status $EXIT_STATUS"
grep -qxF "$(printf '%-32s %d' GL_EXT_framebuffer_object 0)" "$WORK/player.out" || fail "row does not read 0"
grep -qxF "Required functionality not available on this renderer." "$WORK/player.err" || fail "message missing"
pass "missing framebuffer objects refused"

# GL 1.3 with every extension still starts.
MESA_GL_VERSION_OVERRIDE=1.3 start_player
win=$(wait_for_window) || fail "GL 1.3 driver: no window"
grep -q ' 1.3' "$WORK/player.out" || fail "version line does not show 1.3: $(head -n 1 "$WORK/player.out")"
grep -q 'Required functionality' "$WORK/player.err" && fail "GL 1.3 driver refused"
send_keys "$win" Escape
wait_for_exit 10 || fail "Escape did not end the player"
[ "$EXIT_STATUS" = 0 ] || fail "exit status $EXIT_STATUS"
pass "GL 1.3 driver starts"

# Without non-power-of-two textures the built-in 192 x 90 watermark still shows its logo, not a
# blank box: the same picture in the corner as on a driver that takes any size.
"$BUILD_DIR/orvalis-fixture" lit-box-room "$WORK/room.pkg" >/dev/null || fail "fixture"
corner() {   # corner OUT [ENV...]: the watermark's corner of the window, 150 x 80 pixels
    local out=$1
    shift
    env "$@" "$PLAYER" "$WORK/room.pkg" >"$WORK/player.out" 2>"$WORK/player.err" &
    PLAYER_PID=$!
    local win
    win=$(wait_for_window) || fail "no window ($*)"
    capture_window "$win" "$WORK/window.png" || fail "nothing drawn ($*)"
    local size
    size=$(convert "$WORK/window.png" -format '%w %h' info:)
    read -r w h <<<"$size"
    convert "$WORK/window.png" -crop "150x80+$((w - 150))+$((h - 80))" +repage "$out"
    kill "$PLAYER_PID" 2>/dev/null
    wait "$PLAYER_PID" 2>/dev/null
    PLAYER_PID=""
}
corner "$WORK/npot.png" ORVALIS_UNUSED=1
corner "$WORK/pot.png" MESA_EXTENSION_OVERRIDE=-GL_ARB_texture_non_power_of_two
difference=$(compare -metric RMSE "$WORK/npot.png" "$WORK/pot.png" null: 2>&1 | sed -n 's/.*(\([0-9.e-]*\)).*/\1/p')
awk -v d="$difference" 'BEGIN { exit !(d < 0.03) }' ||
    fail "watermark without non-power-of-two textures differs (RMSE $difference)"
[ "$(convert "$WORK/pot.png" -format '%k' info:)" -gt 50 ] || fail "watermark corner is flat"
pass "watermark drawn without non-power-of-two textures"
