# The shell around a model: titles, help hint and help text, the scenes menu, scene keys,
# full screen and quitting, driven with real keys and clicks.
. "$(dirname "$0")/lib.sh"

FIXTURE=$BUILD_DIR/orvalis-fixture
PACK=$BUILD_DIR/orvalis-pack

# region_amber FILE X Y W H: amber text pixels (the overlay colour) inside a region.
region_amber() {
    convert "$1" -crop "$4x$5+$2+$3" +repage "$WORK/region.png"
    count_colour "$WORK/region.png" "255 204 0" 60
}

# amber_until TRIES TEST LIMIT WIDTH HEIGHT: screenshots every 0.2 s until the amber count of
# the top-left WIDTH x HEIGHT region passes `TEST LIMIT` (-gt or -lt), at most TRIES times;
# prints the last count. Frames under a software renderer on a busy machine come late.
amber_until() {
    local count=0
    for _ in $(seq 1 "$1"); do
        sleep 0.2
        screenshot "$win" "$WORK/poll.png"
        count=$(region_amber "$WORK/poll.png" 0 0 "$4" "$5")
        [ "$count" "$2" "$3" ] && break
    done
    echo "$count"
}

# differs A B: the share of pixels (per mille) that differ between two screenshots.
differs() { compare -metric AE -fuzz 6% "$1" "$2" null: 2>&1 | awk '{ printf "%d", $1 * 1000 / (800 * 600) }'; }

# ---- Titles for models that cannot be opened.
dir=$WORK/p
mkdir -p "$dir"
fifty="$dir/$(printf 'a%.0s' $(seq 1 $(( 50 - ${#dir} - 5 )))).pkg"
fiftyone="$dir/b$(basename "$fifty")"
[ ${#fifty} = 50 ] && [ ${#fiftyone} = 51 ] || fail "test paths are ${#fifty} and ${#fiftyone} bytes"

start_player "$fifty"
win=$(wait_for_window) || fail "no window"
sleep 0.5
[ "$(window_title "$win")" = "CANNOT OPEN FILE - $fifty" ] || fail "50-byte title: $(window_title "$win")"
send_keys "$win" Escape; wait_for_exit 10 || fail "no exit"

start_player "$fiftyone"
win=$(wait_for_window) || fail "no window"
sleep 0.5
[ "$(window_title "$win")" = "CANNOT OPEN FILE - ...${fiftyone: -50}" ] || fail "51-byte title: $(window_title "$win")"
screenshot "$win" "$WORK/failed.png"
[ "$(count_colour "$WORK/failed.png" "204 163 0" 30)" -gt 200 ] || fail "error title not drawn in the window"
send_keys "$win" Escape; wait_for_exit 10 || fail "no exit"
pass "titles of a missing file, 50 and 51 byte paths"

echo "this is not a model" >"$WORK/notes.txt"
cp "$WORK/notes.txt" "$WORK/notes.before"
start_player "$WORK/notes.txt"
win=$(wait_for_window) || fail "no window"
sleep 0.5
[ "$(window_title "$win")" = "WRONG FORMAT - $WORK/notes.txt" ] || fail "wrong-format title: $(window_title "$win")"
send_keys "$win" Escape; wait_for_exit 10 || fail "no exit"
cmp -s "$WORK/notes.txt" "$WORK/notes.before" || fail "a file that is not a model was changed"
pass "a file that is not a model: WRONG FORMAT, file unchanged"

# A model whose version section is damaged: FAILED TO LOAD.
"$FIXTURE" three-scenes "$WORK/damaged.ovca" --archive >/dev/null || fail "fixture"
# The listing's columns: index, hash, name, offset, size.
offset=$("$PACK" sections "$WORK/damaged.ovca" | awk '$3 == "version" { print $4; exit }')
[ -n "$offset" ] || fail "cannot find the version section: $("$PACK" sections "$WORK/damaged.ovca")"
printf 'XXXX' | dd of="$WORK/damaged.ovca" bs=1 seek=$(( 49176 + offset )) conv=notrunc status=none
start_player "$WORK/damaged.ovca"
win=$(wait_for_window) || fail "no window"
sleep 0.5
damaged=$WORK/damaged.ovca
expected="FAILED TO LOAD - $damaged"
[ ${#damaged} -gt 50 ] && expected="FAILED TO LOAD - ...${damaged: -50}"
[ "$(window_title "$win")" = "$expected" ] || fail "damaged title: $(window_title "$win")"
send_keys "$win" Escape; wait_for_exit 10 || fail "no exit"
pass "a damaged model: FAILED TO LOAD"

# ---- A good model with three scenes.
model=$WORK/three.pkg
"$FIXTURE" three-scenes "$model" >/dev/null || fail "fixture"
start_player "$model"
win=$(wait_for_window) || fail "no window"
sleep 0.3
[ "$(window_title "$win")" = "Orvalis Player - $model" ] || fail "model title: $(window_title "$win")"
# The first frames take a while under a software renderer (set-up and probe capture), so the
# hint is looked for until it shows, then until it has faded.
hint=$(amber_until 40 -gt 30 200 40)
[ "$hint" -gt 30 ] || fail "help hint not drawn ($hint)"
faded=$(amber_until 40 -lt 5 200 40)
[ "$faded" -lt 5 ] || fail "help hint did not fade ($faded)"
cp "$WORK/poll.png" "$WORK/home.png"   # the home view, as later steps compare with it
pass "model title; the help hint is drawn and fades"

xdotool mousemove --window "$win" 400 300
send_keys "$win" F1
help=$(amber_until 30 -gt 400 300 300)
[ "$help" -gt 400 ] || fail "help text not shown ($help)"
sleep 1.5
screenshot "$win" "$WORK/help2.png"
[ "$(region_amber "$WORK/help2.png" 0 0 300 300)" -gt 400 ] || fail "help text did not stay"
send_keys "$win" F1
gone=$(amber_until 15 -lt 20 300 300)
[ "$gone" -lt 20 ] || fail "help text did not fade after the second F1 ($gone)"
pass "F1 shows the help, F1 again fades it"

# The scenes menu on the right button, read back from the screen.
# The window system draws a menu once the pointer moves over it, as a hand would.
xdotool mousemove --window "$win" 300 200 click 3
sleep 0.5
xdotool mousemove_relative 6 6
sleep 0.3
xdotool mousemove_relative 4 8
sleep 0.7
import -window root "$WORK/menu.png"
tesseract "$WORK/menu.png" "$WORK/menu" >/dev/null 2>&1 || fail "tesseract failed"
for entry in "Play Animation" Entrance Window Corner; do
    grep -q "$entry" "$WORK/menu.txt" || fail "menu lacks '$entry': $(tr '\n' '|' <"$WORK/menu.txt")"
done
pass "right click shows the scenes menu with Play Animation and the three scenes"

# Choose the second scene ("Window"): the camera flies there and stays.
entry_y=$(tesseract "$WORK/menu.png" - tsv 2>/dev/null | awk -F'\t' '$12 == "Window" { print $8 + $10 / 2; exit }')
entry_x=$(tesseract "$WORK/menu.png" - tsv 2>/dev/null | awk -F'\t' '$12 == "Window" { print $7 + $9 / 2; exit }')
[ -n "$entry_y" ] || fail "cannot locate the Window entry"
xdotool mousemove "${entry_x%.*}" "${entry_y%.*}" click 1
sleep 3
screenshot "$win" "$WORK/scene2.png"
sleep 3
screenshot "$win" "$WORK/scene2-later.png"
[ "$(differs "$WORK/home.png" "$WORK/scene2.png")" -gt 50 ] || fail "choosing a scene did not move the view"
[ "$(differs "$WORK/scene2.png" "$WORK/scene2-later.png")" -lt 5 ] || fail "the view did not stay at the chosen scene"
pass "a scene chosen from the menu flies there and stays"

# R jumps back to the home view.
send_keys "$win" r
sleep 0.5
screenshot "$win" "$WORK/reset.png"
[ "$(differs "$WORK/home.png" "$WORK/reset.png")" -lt 5 ] || fail "R did not return to the home view"
pass "R returns to the home view"

# Key 1 flies to the first scene; W walks.
send_keys "$win" 1
sleep 2
screenshot "$win" "$WORK/key1.png"
[ "$(differs "$WORK/reset.png" "$WORK/key1.png")" -gt 50 ] || fail "key 1 did not move the view"
send_keys "$win" r
sleep 0.5
screenshot "$win" "$WORK/before-walk.png"
# Held for a second: under a loaded software renderer a tick may wait for a slow frame.
xdotool windowfocus "$win" 2>/dev/null
xdotool keydown w; sleep 1; xdotool keyup w
sleep 0.5
screenshot "$win" "$WORK/walked.png"
[ "$(differs "$WORK/before-walk.png" "$WORK/walked.png")" -gt 20 ] || fail "W did not move the camera"
pass "key 1 flies to a scene; W walks"

# F twice returns to the saved size.
send_keys "$win" f
sleep 1
full=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
[ "$full" != "800x600" ] || fail "F did not go full screen"
send_keys "$win" f
sleep 1
back=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
[ "$back" = "800x600" ] || fail "second F gave $back"
pass "F twice: full screen ($full) and back to 800x600"

send_keys "$win" Escape
wait_for_exit 10 || fail "Escape did not end the player"
[ "$EXIT_STATUS" = 0 ] || fail "exit status $EXIT_STATUS"
pass "Escape ends with status 0"
