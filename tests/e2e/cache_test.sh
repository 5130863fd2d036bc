# The package cache seen from the window: a FIFO as the model, a long base name, a temporary
# folder that is full, and the reason line a failed load traces.
. "$(dirname "$0")/lib.sh"

FIXTURE=$BUILD_DIR/orvalis-fixture
PACK=$BUILD_DIR/orvalis-pack

# expect_title TEXT PATH: the title the shell shows for a failed load of PATH.
expect_title() { if [ ${#2} -gt 50 ]; then echo "$1 - ...${2: -50}"; else echo "$1 - $2"; fi; }

# title_within SECONDS WANTED: polls the player's window title until it is WANTED.
title_within() {
    local title=""
    for _ in $(seq 1 $(( $1 * 10 ))); do
        title=$(window_title "$win")
        [ "$title" = "$2" ] && return 0
        sleep 0.1
    done
    echo "$title"
    return 1
}

# ---- A FIFO as the model path: no read blocks, the title says so at once.
mkfifo "$WORK/model.pkg"
start_player "$WORK/model.pkg"
win=$(wait_for_window) || fail "no window for a FIFO (the load blocked?)"
got=$(title_within 5 "$(expect_title "CANNOT OPEN FILE" "$WORK/model.pkg")") || fail "FIFO title: $got"
send_keys "$win" Escape; wait_for_exit 10 || fail "no exit"
pass "a FIFO as the model: CANNOT OPEN FILE at once"

# ---- A base name too long for a cache file name of its own still loads.
long=$WORK/$(printf 'n%.0s' $(seq 1 240)).pkg
"$FIXTURE" three-scenes "$long" >/dev/null || fail "fixture"
start_player "$long"
win=$(wait_for_window) || fail "no window"
# The title holds the first 256 bytes of the path.
got=$(title_within 20 "Orvalis Player - ${long:0:256}") || fail "long name title: ${got: -80}"
send_keys "$win" Escape; wait_for_exit 10 || fail "no exit"
"$PACK" cache | grep -q '~[0-9a-f]\{8\}\.cache$' || fail "no shortened cache name: $("$PACK" cache)"
pass "a 240-byte base name loads; its cache name is cut and keeps a hash"

# ---- A damaged model traces where it is damaged.
"$FIXTURE" three-scenes "$WORK/damaged.ovca" --archive >/dev/null || fail "fixture"
offset=$("$PACK" sections "$WORK/damaged.ovca" | awk '$3 == "version" { print $4; exit }')
printf 'XXXX' | dd of="$WORK/damaged.ovca" bs=1 seek=$(( 49176 + offset )) conv=notrunc status=none
ORVALIS_DEBUG_TRACE=1 start_player "$WORK/damaged.ovca"
win=$(wait_for_window) || fail "no window"
got=$(title_within 10 "$(expect_title "FAILED TO LOAD" "$WORK/damaged.ovca")") || fail "damaged title: $got"
send_keys "$win" Escape; wait_for_exit 10 || fail "no exit"
grep -qF "FAILED TO LOAD: $WORK/damaged.ovca: section \"version\": unknown version value 0x58585858" "$WORK/player.err" ||
    fail "no reason traced"
pass "a damaged model: FAILED TO LOAD, the reason on standard error when tracing"

# ---- A temporary folder too full for the package: CANNOT OPEN FILE and why, never the
# model an earlier extraction left there.
small=$WORK/small
mkdir -p "$small"
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=256k tmpfs "$small" 2>/dev/null; then
    trap 'umount -l "$small" 2>/dev/null; cleanup' EXIT
    "$FIXTURE" empty-room "$WORK/house.pkg" >/dev/null || fail "fixture"
    TMPDIR=$small start_player "$WORK/house.pkg"
    win=$(wait_for_window) || fail "no window"
    got=$(title_within 20 "Orvalis Player - $WORK/house.pkg") || fail "first load: $got"
    send_keys "$win" Escape; wait_for_exit 10 || fail "no exit"
    "$FIXTURE" three-scenes "$WORK/house.pkg" >/dev/null || fail "fixture"
    dd if=/dev/zero of="$small/filler" bs=4k status=none 2>/dev/null
    TMPDIR=$small start_player "$WORK/house.pkg"
    win=$(wait_for_window) || fail "no window"
    got=$(title_within 10 "$(expect_title "CANNOT OPEN FILE" "$WORK/house.pkg")") || fail "full folder title: $got"
    send_keys "$win" Escape; wait_for_exit 10 || fail "no exit"
    grep -qF "CANNOT OPEN FILE: $WORK/house.pkg: cannot unpack the package: no space left in the temporary folder $small/" \
        "$WORK/player.err" || fail "no reason on standard error"
    pass "a full temporary folder: CANNOT OPEN FILE with the reason"
else
    echo "SKIP: cannot mount a small tmpfs here"
fi
