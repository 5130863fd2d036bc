# Navigation with real keys, buttons and the wheel: walking stops when every key is up (Ctrl
# in between included), a fast drag stops at the pitch limit, the wheel moves along the view
# and opens no link, the added controls (Page Up and Down, G, + and -, Tab, Ctrl+drag, F12)
# and full screen. The camera is read back from the player's own trace.
. "$(dirname "$0")/lib.sh"

FIXTURE=$BUILD_DIR/orvalis-fixture
model=$WORK/room.pkg
"$FIXTURE" three-scenes "$model" --smooth 0 >/dev/null || fail "fixture"

# A stand-in opener records whether the watermark's link was followed.
mkdir -p "$WORK/bin" "$WORK/pictures"
printf '#!/bin/sh\necho "$1" >> "%s/opened.log"\n' "$WORK" >"$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH"
export XDG_PICTURES_DIR=$WORK/pictures
export ORVALIS_DEBUG_TRACE=1 ORVALIS_FRAME_TIMES=1

# camera: the last traced camera line, "x y z dx dy dz".
camera() { grep '^camera ' "$WORK/player.err" | tail -n 1 | awk '{ print $2, $3, $4, $6, $7, $8 }'; }
# settled: waits until the traced camera stops changing: two reads a second apart agree and
# the player drew at least 20 frames (each after a tick) in between, so a pause in a flight
# while a busy machine starves the player does not count as rest.
settled() {
    local a b f0 f1
    for _ in $(seq 1 60); do
        a=$(camera); f0=$(frames_drawn); sleep 1; b=$(camera); f1=$(frames_drawn)
        [ -n "$a" ] && [ "$a" = "$b" ] && [ $((f1 - f0)) -ge 20 ] && { echo "$b"; return 0; }
    done
    echo "$b"
    return 1
}
# drag Y0 Y1...: a left-button drag at x 400 from Y0 through each Y in one jump each; prints
# the settled camera.
drag() {
    xdotool mousemove --window "$win" 400 "$1" mousedown 1
    shift
    for y in "$@"; do sleep 0.3; xdotool mousemove --window "$win" 400 "$y"; done
    sleep 0.6
    xdotool mouseup 1
    settled
}
# held KEY SECONDS: holds the key down, then prints the settled camera.
held() { xdotool keydown "$1"; sleep "$2"; xdotool keyup "$1"; settled; }
# check AWK-CONDITION MESSAGE: fails unless the condition (on a, b: camera lines) holds.
check() { awk -v a="$A" -v b="$B" "BEGIN { split(a, p); split(b, q); exit !($1) }" || fail "$2 (before: $A, after: $B)"; }

start_player "$model"
win=$(wait_for_window) || fail "no window"
capture_window "$win" "$WORK/first.png" || fail "no frame drawn"
xdotool windowfocus --sync "$win" 2>/dev/null
xdotool mousemove --window "$win" 400 300
A=$(settled) || fail "the camera does not settle at the home view"

# ---- W down, Ctrl down, W up (it arrives as Ctrl+W, 0x17), Ctrl up: the walk stops at once
# (the camera reads the same now and a second later), and the same with Shift (W up arrives as
# a capital), each from the home view, far from the walls ahead.
# stops_after KEYS...: runs the xdotool steps, then fails unless the camera stands still.
stops_after() {
    A=$(camera)
    xdotool "$@"
    sleep 0.3
    B=$(camera)
    sleep 1
    [ "$(camera)" = "$B" ] || fail "the camera walks on after every key is up: $B, then $(camera)"
    check 'q[2] > p[2] + 5' "W did not walk forward"
}
stops_after keydown w sleep 0.6 keydown ctrl sleep 0.3 keyup w sleep 0.3 keyup ctrl
pass "W, Ctrl, W up, Ctrl up: the walk stops"
xdotool key r
settled >/dev/null
stops_after keydown w sleep 0.3 keydown shift sleep 0.1 keyup w sleep 0.3 keyup shift
pass "W, Shift, W up, Shift up: the walk stops"
B=$(settled)

# ---- One fast 400-pixel drag upwards: the view stops at the limit (dir.z 0.9), still facing +y.
A=$B
B=$(drag 500 100) || fail "the view does not settle after the drag"
check 'q[6] <= 0.9001 && q[6] > 0.89' "the view passed the pitch limit"
check 'q[5] > 0' "the view turned over the top and faces backwards"
# Down again past the lower limit, up and down once more: it ends at the lower limit.
B=$(drag 50 590 50 590) || fail "the view does not settle after the second drag"
check 'q[6] >= -0.9001 && q[6] < -0.89 && q[5] > 0' "the view passed the lower pitch limit"
pass "fast drags stop at the pitch limit, facing the same way"

# Level again: R goes home.
xdotool key r
A=$(settled)

# ---- The wheel over the watermark: three steps forward along the view, no link opened.
xdotool mousemove --window "$win" 790 595
sleep 0.3
xdotool click --repeat 3 --delay 150 4
B=$(settled) || fail "the view does not settle after the wheel"
check 'q[2] > p[2] + 100 && q[2] < p[2] + 200 && q[1] == p[1]' "three wheel steps up did not move 150 forward"
A=$B
xdotool click 5
B=$(settled)
check 'q[2] < p[2] - 40 && q[2] > p[2] - 60' "a wheel step down did not move 50 back"
sleep 0.5
[ ! -e "$WORK/opened.log" ] || fail "the wheel opened the watermark's link: $(cat "$WORK/opened.log")"
# A click on the watermark still opens it, and the opener is not left behind as a zombie.
xdotool click 1
for _ in $(seq 1 30); do [ -e "$WORK/opened.log" ] && break; sleep 0.2; done
[ -e "$WORK/opened.log" ] || fail "a click on the watermark opened nothing"
sleep 0.5
zombies=$(ps --ppid "$PLAYER_PID" -o stat= | grep -c Z)
[ "$zombies" = 0 ] || fail "$zombies unreaped children"
pass "the wheel moves along the view and opens no link; a click does, leaving no child"

# ---- Page Up and Page Down: straight up and down.
xdotool mousemove --window "$win" 400 300
xdotool key r
A=$(settled)
B=$(held Prior 0.5)
check 'q[3] > p[3] + 20 && q[1] == p[1] && q[2] == p[2]' "Page Up did not move straight up"
A=$B
B=$(held Next 0.5)
check 'q[3] < p[3] - 20 && q[1] == p[1] && q[2] == p[2]' "Page Down did not move straight down"
pass "Page Up and Page Down move straight up and down"

# ---- + four times: each walking step is 1.25^4 = 2.44 times as long, and a message says so at
# the bottom. A step is the distance between the last two traced cameras of a walk.
last_step() {
    grep '^camera ' "$WORK/player.err" | tail -n 2 | awk '{ x[NR] = $2; y[NR] = $3; z[NR] = $4 }
        END { print sqrt((x[2] - x[1]) ^ 2 + (y[2] - y[1]) ^ 2 + (z[2] - z[1]) ^ 2) }'
}
xdotool key r
settled >/dev/null
held w 0.5 >/dev/null
slow=$(last_step)
xdotool key r plus plus plus plus
shown=0
for _ in $(seq 1 8); do
    screenshot "$win" "$WORK/message.png"
    convert "$WORK/message.png" -crop "400x40+200+540" +repage "$WORK/bottom.png"
    shown=$(count_colour "$WORK/bottom.png" "255 204 0" 60)
    [ "$shown" -gt 30 ] && break
    sleep 0.1
done
[ "$shown" -gt 30 ] || fail "no speed message at the bottom"
settled >/dev/null
held w 0.5 >/dev/null
fast=$(last_step)
awk -v s="$slow" -v f="$fast" 'BEGIN { exit !(f > 2.4 * s && f < 2.5 * s) }' || fail "+ did not lengthen the steps ($slow, then $fast)"
xdotool key minus minus minus minus
pass "+ lengthens the walking steps and says so"

# ---- Tab flies to the first scene and on to the next; Backspace and Shift+Tab back.
xdotool key r
A=$(settled)
xdotool key Tab
B=$(settled)
[ "$A" != "$B" ] || fail "Tab did not fly to a scene"
first=$B
xdotool key Tab
B=$(settled)
[ "$B" != "$first" ] || fail "a second Tab did not fly on"
xdotool key BackSpace
B=$(settled)
# Flights end at their last interpolated pose, a few units short of the scene's.
A=$first
check '(q[1] - p[1]) ^ 2 + (q[2] - p[2]) ^ 2 + (q[3] - p[3]) ^ 2 < 25' "Backspace did not fly back to the first scene"
# Shift+Tab (ISO_Left_Tab on X) goes back as well, pressed as a person does: Tab held down for
# a few ticks while Shift is held (the Shift must not count as input that stops the flight).
xdotool key Tab
B=$(settled)
[ "$B" != "$first" ] || fail "Tab did not fly on from the first scene"
xdotool keydown shift sleep 0.1 keydown Tab sleep 0.3 keyup Tab sleep 0.1 keyup shift
B=$(settled)
check '(q[1] - p[1]) ^ 2 + (q[2] - p[2]) ^ 2 + (q[3] - p[3]) ^ 2 < 25' "Shift+Tab did not fly back to the first scene"
pass "Tab, Shift+Tab and Backspace step through the scenes"

# ---- Ctrl+left drag orbits: the eye moves (a plain drag only turns).
xdotool key r
A=$(settled)
xdotool mousemove --window "$win" 400 300 keydown ctrl mousedown 1
sleep 0.2
xdotool mousemove --window "$win" 500 300
sleep 0.6
xdotool mouseup 1 keyup ctrl
B=$(settled)
check '(q[1] - p[1]) ^ 2 + (q[2] - p[2]) ^ 2 > 100' "Ctrl+drag did not orbit"
pass "Ctrl+left drag orbits"

# ---- G on this model (gravity off): raised with Page Up, the eye falls back to its walking
# height, 170 above the floor when a tick ran while Shift was held with W above (that sets it
# from the floor below, as a pan does), else the first 50; G again flies.
xdotool key r
settled >/dev/null
A=$(held Prior 0.5)
xdotool key g
B=$(settled)
check 'q[3] < p[3] - 20' "G did not let the eye fall"
check '(q[3] > 168 && q[3] < 172) || (q[3] > 48 && q[3] < 52)' "the eye did not come to rest at its walking height"
xdotool key g
A=$(held Prior 0.5)
sleep 1
B=$(camera)
[ "$A" = "$B" ] || fail "after G again the eye still falls ($A, then $B)"
pass "G walks with gravity, G again flies"

# ---- F12 saves the window's picture.
xdotool key F12
for _ in $(seq 1 30); do ls "$WORK/pictures"/orvalis-*.png >/dev/null 2>&1 && break; sleep 0.2; done
shot=$(ls "$WORK/pictures"/orvalis-*.png 2>/dev/null | head -n 1)
[ -n "$shot" ] || fail "F12 saved nothing in XDG_PICTURES_DIR"
[ "$(identify -format '%wx%h' "$shot")" = "800x600" ] || fail "screenshot is $(identify -format '%wx%h' "$shot")"
[ "$(convert "$shot" -format '%k' info:)" -gt 1000 ] || fail "screenshot holds no picture"
pass "F12 saves an 800x600 PNG in XDG_PICTURES_DIR"

# ---- F: the whole screen from its origin; F again: the size and place before.
before=$(xdotool getwindowgeometry "$win" | tr '\n' ' ')
xdotool key f
sleep 1
geometry=$(xdotool getwindowgeometry "$win" | tr '\n' ' ')
echo "$geometry" | grep -q 'Position: 0,0 ' || fail "full screen is not at the origin: $geometry"
echo "$geometry" | grep -q 'Geometry: 1280x1024' || fail "full screen does not cover the screen: $geometry"
xdotool key f
sleep 1
after=$(xdotool getwindowgeometry "$win" | tr '\n' ' ')
[ "$after" = "$before" ] || fail "F twice gave $after, before $before"
pass "F covers the screen from its origin; F again restores size and place"

xdotool key Escape
wait_for_exit 10 || fail "no exit"
