# orvalis-pack loads models as the player does but has no GL context: it must make no GL call.
# Every GL and GLU function the tool links is replaced (LD_PRELOAD) by one that reports itself.
. "$(dirname "$0")/lib.sh"

PACK=$BUILD_DIR/orvalis-pack
symbols=$(nm -D --undefined-only "$PACK" | awk '{ print $2 }' | sed 's/@.*//' | grep -E '^(gl|glu)[A-Z]' | grep -v '^glX' | sort -u)
[ -n "$symbols" ] || fail "orvalis-pack links no GL function to watch"
{
    echo '#include <stdio.h>'
    echo 'static void called(const char* name) { fprintf(stderr, "GL call without a context: %s\n", name); }'
    for s in $symbols; do echo "void $s(void) { called(\"$s\"); }"; done
} >"$WORK/shim.c"
cc -shared -fPIC -o "$WORK/shim.so" "$WORK/shim.c" || fail "cannot build the shim"

for fixture in lit-box-room watermark sky-box mirror-floor three-scenes; do
    "$BUILD_DIR/orvalis-fixture" "$fixture" "$WORK/$fixture.pkg" >/dev/null || fail "fixture $fixture"
    LD_PRELOAD=$WORK/shim.so "$PACK" info "$WORK/$fixture.pkg" >"$WORK/info.out" 2>"$WORK/info.err" ||
        fail "$fixture: info failed: $(tail -n 3 "$WORK/info.err")"
    grep -q '^units: ' "$WORK/info.out" || fail "$fixture: info printed no model"
    if grep -q 'GL call without a context' "$WORK/info.err"; then
        fail "$fixture: $(grep 'GL call' "$WORK/info.err" | sort | uniq -c | tr '\n' ' ')"
    fi
done
pass "orvalis-pack info makes no GL call on five models"
