# Helpers for end-to-end tests that drive the real player under the test's own Xvfb.
# Source it; it expects DISPLAY (set by tests/with-xvfb) and ORVALIS_BUILD_DIR.
set -u

BUILD_DIR=${ORVALIS_BUILD_DIR:?ORVALIS_BUILD_DIR must name the build folder}
PLAYER=$BUILD_DIR/orvalis-player
WORK=$(mktemp -d)
PLAYER_PID=""
# Each test gets its own temporary folder so cache files never collide.
export TMPDIR=$WORK
trap 'cleanup' EXIT

cleanup() {
    if [ -n "$PLAYER_PID" ] && kill -0 "$PLAYER_PID" 2>/dev/null; then kill -9 "$PLAYER_PID" 2>/dev/null; fi
    rm -rf "$WORK"
}

fail() {
    echo "FAIL: $*" >&2
    for f in "$WORK"/player.out "$WORK"/player.err; do
        [ -s "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
    done
    exit 1
}

pass() { echo "PASS: $*"; }

# frames_drawn: how many frames the player has reported so far (it reports each one when
# started with ORVALIS_FRAME_TIMES=1); a test waiting for the view to rest counts frames, not
# seconds, so a player starved of the CPU for a while is not taken for one at rest.
frames_drawn() { grep -c '^frame ' "$WORK/player.err" 2>/dev/null || true; }

# start_player [ARGS...]: starts the player in the background; stdout and stderr go to files.
start_player() {
    "$PLAYER" "$@" >"$WORK/player.out" 2>"$WORK/player.err" &
    PLAYER_PID=$!
}

# wait_for_window: prints the id of the player's window once it is mapped. The test's Xvfb has
# no other client and no window manager, so the player's is the one named top-level window.
wait_for_window() {
    local id=""
    for _ in $(seq 1 100); do
        id=$(xdotool search --onlyvisible --maxdepth 1 --name . 2>/dev/null | head -n 1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        kill -0 "$PLAYER_PID" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# wait_for_exit SECONDS: waits for the player to end and sets EXIT_STATUS; fails on time-out.
# (Not for command substitution: only this shell can wait for its child.)
EXIT_STATUS=""
wait_for_exit() {
    local limit=$(( $1 * 10 ))
    for _ in $(seq 1 "$limit"); do
        if ! kill -0 "$PLAYER_PID" 2>/dev/null; then
            wait "$PLAYER_PID"
            EXIT_STATUS=$?
            PLAYER_PID=""
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# send_keys WINDOW KEY...: real key presses through the XTEST extension to the focused window.
send_keys() {
    local win=$1
    shift
    xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win" 2>/dev/null
    xdotool key --delay 30 "$@" 2>/dev/null
}

window_title() { xprop -id "$1" WM_NAME | sed -e 's/^WM_NAME(\(UTF8_\)\{0,1\}STRING) = "//' -e 's/"$//'; }

# screenshot WINDOW FILE: saves the window's picture as PNG.
screenshot() { import -window "$1" "$2" 2>/dev/null; }

# pixel FILE X Y: prints "R G B" (0-255) of one pixel.
pixel() {
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}

# count_colour FILE "R G B" TOLERANCE: how many pixels lie within TOLERANCE of the colour.
count_colour() {
    local r g b
    read -r r g b <<<"$2"
    convert "$1" -alpha off -depth 8 txt:- | sed -n 's/^[0-9]*,[0-9]*: *(\([0-9.]*\),\([0-9.]*\),\([0-9.]*\).*/\1 \2 \3/p' |
        awk -v r="$r" -v g="$g" -v b="$b" -v t="$3" \
        '{ dr = $1 - r; dg = $2 - g; db = $3 - b; if (dr*dr <= t*t && dg*dg <= t*t && db*db <= t*t) n++ } END { print n + 0 }'
}

# capture_window WINDOW FILE: screenshots the root window (import -window root) and cuts the
# player's window out of it, once a second until the window shows more than a few colours
# (the first frame is drawn after the renderer set-up and the probe captures); fails after 60 s.
capture_window() {
    local crop
    for _ in $(seq 1 60); do
        sleep 1
        import -window root "$WORK/root.png" 2>/dev/null || continue
        crop=$(xdotool getwindowgeometry "$1" | awk '/Position/ { split($2, p, ","); x = p[1]; y = p[2] }
            /Geometry/ { print $2 "+" x "+" y }')
        convert "$WORK/root.png" -crop "$crop" +repage "$2" 2>/dev/null || continue
        [ "$(convert "$2" -format '%k' info:)" -gt 1000 ] && { sleep 1; import -window root "$WORK/root.png" 2>/dev/null &&
            convert "$WORK/root.png" -crop "$crop" +repage "$2"; return 0; }
    done
    return 1
}
