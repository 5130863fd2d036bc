# The sample house: orvalis-pack builds and bakes it, and the player opens it on a lit,
# walkable interior (the living room of the home view).
. "$(dirname "$0")/lib.sh"

PACK=$BUILD_DIR/orvalis-pack
package=$WORK/sample.pkg

"$PACK" sample "$package" --quality draft --texel 12 >"$WORK/pack.out" 2>"$WORK/pack.err" ||
    fail "orvalis-pack sample failed: $(tail -n 3 "$WORK/pack.err")"
grep -q '^sample house -> .*: .* 5 lights, .* 5 views$' "$WORK/pack.out" || fail "unexpected summary: $(cat "$WORK/pack.out")"
grep -q 'texels/s' "$WORK/pack.err" || fail "no progress bar on standard error"
pass "sample built: $(head -n 1 "$WORK/pack.out" | sed 's/.*: //')"

"$PACK" info "$package" >"$WORK/info.out" 2>/dev/null || fail "orvalis-pack info failed"
for line in "version: 22" "lights: 6" "scenes: 5" "scene 0: Living room" "scene 4: Mirror"; do
    grep -qxF "$line" "$WORK/info.out" || fail "info lacks '$line': $(cat "$WORK/info.out")"
done
grep -q '^reflectors: [1-9]' "$WORK/info.out" || fail "no planar reflectors: $(cat "$WORK/info.out")"
pass "orvalis-pack info reads the sample: $(grep -E '^(units|triangles|reflectors):' "$WORK/info.out" | tr '\n' ' ')"

start_player "$package"
win=$(wait_for_window) || fail "no window appeared"
shot=$WORK/sample.png
# The first frame waits for the renderer set-up and the probe captures: poll until it is drawn.
capture_window "$win" "$shot" || fail "nothing drawn within 60 s (title: $(window_title "$win"))"
title=$(window_title "$win")
case "$title" in
    "CANNOT OPEN FILE"* | "WRONG FORMAT"* | "FAILED TO LOAD"* | "IN USE"*) fail "the player refused the sample: $title" ;;
esac
cp "$shot" "$BUILD_DIR/import-sample.png" 2>/dev/null || true
read -r mean spread dark <<<"$(convert "$shot" -colorspace gray -format '%[fx:mean] %[fx:standard_deviation] ' info: &&
    convert "$shot" -colorspace gray -threshold 6% -negate -format '%[fx:mean]' info:)"
awk -v m="$mean" 'BEGIN { exit !(m > 0.18) }' || fail "interior too dark (mean $mean)"
awk -v s="$spread" 'BEGIN { exit !(s > 0.06) }' || fail "picture is flat (deviation $spread)"
awk -v d="$dark" 'BEGIN { exit !(d < 0.1) }' || fail "too much black ($dark of the picture)"
pass "lit interior on screen (mean $mean, deviation $spread, black $dark)"

send_keys "$win" Escape
wait_for_exit 10 || fail "Escape did not end the player"
pass "player ends"
