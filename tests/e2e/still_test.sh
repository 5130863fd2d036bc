# Stills from the command line: --screenshot OUT.png [--scene N] [--size WxH] PACKAGE writes
# the home view or a scene as PNG and ends; every failure ends with a message and status 1,
# wrong options with the usage and status 2.
. "$(dirname "$0")/lib.sh"

PACK=$BUILD_DIR/orvalis-pack
sample=$WORK/sample.pkg
"$PACK" sample "$sample" --quality draft --texel 24 >/dev/null 2>&1 || fail "orvalis-pack sample failed"

# still OUT ARGS...: runs the player for a still; sets STATUS, keeps standard error in still.err.
STATUS=""
still() {
    local out=$1
    shift
    timeout 120 "$PLAYER" --screenshot "$out" "$@" >"$WORK/still.out" 2>"$WORK/still.err"
    STATUS=$?
}

# The home view and each of the sample's five scenes, each picture its own.
still "$WORK/home.png" --size 640x480 "$sample"
[ "$STATUS" = 0 ] || fail "home still: status $STATUS, $(cat "$WORK/still.err")"
for n in 1 2 3 4 5; do
    still "$WORK/scene$n.png" --scene "$n" --size 640x480 "$sample"
    [ "$STATUS" = 0 ] || fail "scene $n: status $STATUS, $(cat "$WORK/still.err")"
    [ "$(identify -format '%wx%h' "$WORK/scene$n.png")" = "640x480" ] || fail "scene $n is not 640x480"
    [ "$(convert "$WORK/scene$n.png" -format '%k' info:)" -gt 1000 ] || fail "scene $n holds no picture"
    # The sample's home view is its first scene; every later scene shows something else.
    [ "$n" = 1 ] && continue
    share=$(compare -metric AE -fuzz 6% "$WORK/scene$((n - 1)).png" "$WORK/scene$n.png" null: 2>&1 |
        awk '{ printf "%d", $1 * 1000 / (640 * 480) }')
    [ "$share" -gt 100 ] || fail "scene $n looks like the scene before it ($share per mille differ)"
done
pass "stills of the home view and the sample's five scenes, each different"

# The default size is the player's window, 800 x 600; a still of the same view is the same picture.
still "$WORK/again.png" "$sample"
[ "$STATUS" = 0 ] && [ "$(identify -format '%wx%h' "$WORK/again.png")" = "800x600" ] || fail "default still: $STATUS"
still "$WORK/again2.png" "$sample"
[ "$(compare -metric AE -fuzz 2% "$WORK/again.png" "$WORK/again2.png" null: 2>&1)" -lt 200 ] || fail "two stills of the home view differ"
pass "default size 800x600, the same picture twice"

# Failures: a message on standard error and status 1, no picture left behind.
still "$WORK/none.png" "$WORK/missing.pkg"
[ "$STATUS" = 1 ] && grep -q "CANNOT OPEN FILE" "$WORK/still.err" || fail "missing package: $STATUS, $(cat "$WORK/still.err")"
still "$WORK/none.png" --scene 9 "$sample"
[ "$STATUS" = 1 ] && grep -q "no scene 9" "$WORK/still.err" || fail "scene 9: $STATUS, $(cat "$WORK/still.err")"
still "$WORK/no/such/folder/x.png" "$sample"
[ "$STATUS" = 1 ] && grep -q "cannot write" "$WORK/still.err" || fail "unwritable output: $STATUS, $(cat "$WORK/still.err")"
[ ! -e "$WORK/none.png" ] || fail "a failed still left a picture"
pass "missing package, missing scene, unwritable output: status 1 with a message"

# Wrong options: the usage on standard error and status 2.
for args in "--size 10x10 $sample" "--size big $sample" "--scene 0 $sample" "--scene" "$sample $sample"; do
    # shellcheck disable=SC2086
    still "$WORK/none.png" $args
    [ "$STATUS" = 2 ] && grep -qi "^usage: orvalis-player" "$WORK/still.err" || fail "'$args': $STATUS, $(cat "$WORK/still.err")"
done
timeout 20 "$PLAYER" --scene 2 "$sample" >/dev/null 2>"$WORK/still.err"
[ $? = 2 ] && grep -q "need --screenshot" "$WORK/still.err" || fail "--scene without --screenshot"
pass "wrong options give the usage and status 2"
