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
