# Shared set-up of the control server's end-to-end tests. Source it first thing: it runs the
# test again inside a private network namespace with its own loopback, so that the player's
# fixed control port 8080 never meets another test's player; then it sources lib.sh.
if [ -z "${ORVALIS_PRIVATE_NET:-}" ]; then
    export ORVALIS_PRIVATE_NET=1
    for how in "--net" "--map-root-user --net"; do
        # shellcheck disable=SC2086
        if unshare $how true 2>/dev/null; then
            # shellcheck disable=SC2086
            exec unshare $how bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
        fi
    done
    echo "NOTE: no private network namespace; sharing port 8080 with the machine" >&2
fi
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONTROL=http://127.0.0.1:8080

# wait_for_free_port: outside a namespace of its own, another player may still hold the port.
wait_for_free_port() {
    for _ in $(seq 1 300); do
        curl -s -o /dev/null --max-time 2 "$CONTROL/version" || return 0
        sleep 0.2
    done
    fail "port 8080 stays taken by another program"
}

# wait_for_server: the player answers once its main loop runs (it serves clients every ~half second).
wait_for_server() {
    for _ in $(seq 1 100); do
        [ "$(curl -s --max-time 5 "$CONTROL/version")" = 4929 ] && return 0
        kill -0 "$PLAYER_PID" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}

# get PATH: the body of one answer (curl waits for the server's next poll).
get() { curl -s --max-time 10 "$CONTROL$1"; }

# grab WINDOW FILE: the window's pixels as raw RGB, so equal pictures give equal files.
grab() { import -window "$1" -depth 8 "rgb:$2" 2>/dev/null; }
same_picture() { cmp -s "$1" "$2"; }

# three_scene_model FILE: writes the test model with the scenes "Entrance", "Window", "Corner".
three_scene_model() {
    local tool=$BUILD_DIR/orvalis-fixture
    [ -x "$tool" ] || fail "$tool is missing (build the orvalis-fixture target)"
    "$tool" three-scenes "$1" >"$WORK/fixture.log" 2>&1 || { cat "$WORK/fixture.log" >&2; fail "orvalis-fixture failed"; }
}

# wait_for_rest WINDOW FILE: waits until two grabs 0.7 s apart are equal (a flight has ended)
# and leaves that picture in FILE.
wait_for_rest() {
    local previous=$WORK/rest.previous
    grab "$1" "$previous"
    for _ in $(seq 1 30); do
        sleep 0.7
        grab "$1" "$2"
        same_picture "$previous" "$2" && return 0
        cp "$2" "$previous"
    done
    return 1
}

# wait_for_change WINDOW BEFORE: waits until the window's picture differs from BEFORE.
wait_for_change() {
    for _ in $(seq 1 75); do
        grab "$1" "$WORK/change.now"
        same_picture "$2" "$WORK/change.now" || return 0
        sleep 0.2
    done
    return 1
}
