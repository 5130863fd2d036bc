# The player starts without a model, reports its capabilities, and ends cleanly.
. "$(dirname "$0")/lib.sh"

# Started without arguments: the window, its title and the capability report.
start_player
win=$(wait_for_window) || fail "no window appeared"
sleep 0.5
geometry=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "800x600" ] || fail "window is $geometry, expected 800x600"
title=$(window_title "$win")
[ "$title" = "Orvalis Player (build 4929)" ] || fail "title is '$title'"

out=$WORK/player.out
[ "$(grep -c '^----------------------------------$' "$out")" = 2 ] || fail "expected two dash lines"
head -n 1 "$out" | grep -q 'llvmpipe' || fail "first line does not name the renderer: $(head -n 1 "$out")"
for row in GL_EXT_framebuffer_object GL_ARB_texture_cube_map GL_ARB_shader_objects \
           GL_ARB_shading_language_100 GL_ARB_fragment_shader; do
    line=$(printf '%-32s %d' "$row" 1)
    grep -qxF "$line" "$out" || fail "missing row '$line'"
done
[ "$(sed -n 2p "$out")" = "----------------------------------" ] || fail "dash line not after the renderer line"
pass "window, title and capability report"

# The title is drawn centred in amber (at 80 % over the black clear) while no model is open.
screenshot "$win" "$WORK/empty.png"
amber=$(count_colour "$WORK/empty.png" "204 163 0" 30)
[ "$amber" -gt 200 ] || fail "title text not drawn ($amber amber pixels)"
pass "title drawn in the window ($amber amber pixels)"

send_keys "$win" Escape
wait_for_exit 10 || fail "Escape did not end the player"
[ "$EXIT_STATUS" = 0 ] || fail "Escape ended with status $EXIT_STATUS"
pass "Escape ends with status 0"

start_player
win=$(wait_for_window) || fail "no window appeared"
send_keys "$win" q
wait_for_exit 10 || fail "Q did not end the player"
[ "$EXIT_STATUS" = 0 ] || fail "Q ended with status $EXIT_STATUS"
pass "Q ends with status 0"

# A close request from the window manager ends the main loop; the process unloads and exits 0.
start_player
win=$(wait_for_window) || fail "no window appeared"
"$BUILD_DIR/tests/wm-delete" "$win" || fail "could not send WM_DELETE_WINDOW"
wait_for_exit 10 || fail "close request did not end the player"
[ "$EXIT_STATUS" = 0 ] || fail "close request ended with status $EXIT_STATUS"
pass "WM_DELETE_WINDOW ends with status 0"
