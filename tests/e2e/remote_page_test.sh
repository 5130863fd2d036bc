# The built-in remote control page in headless Chromium steers the real player: it lists the
# three scenes, a click on the second flies there, the pause button pauses and resumes, and its
# switches follow the player's. All of it while a crowd of slow and silent clients holds
# connections open. A page of another site that fires commands at the player is refused.
build=${ORVALIS_BUILD_DIR:?ORVALIS_BUILD_DIR must name the build folder}
node_dir=$build/e2e-node
# The browser driver comes from npm into the build folder, before the test leaves the network.
if [ -z "${ORVALIS_PRIVATE_NET:-}" ] && [ ! -f "$node_dir/node_modules/playwright-core/package.json" ]; then
    mkdir -p "$node_dir"
    npm install --prefix "$node_dir" --no-audit --no-fund --no-save --silent playwright-core@1.66.0 >&2 ||
        { echo "FAIL: could not install playwright-core" >&2; exit 1; }
fi
. "$(dirname "$0")/remote_lib.sh"

command -v chromium >/dev/null || fail "chromium is not installed (scripts/install-deps)"
wait_for_free_port
model=$WORK/three-scenes.pkg
three_scene_model "$model"
start_player "$model"
win=$(wait_for_window) || fail "no window appeared"
wait_for_server || fail "the control server does not answer"

names=()
for i in 0 1 2; do names+=("$(get "/scenes?$i")"); done

# The other site's page, served from this machine under a name of its own.
mkdir -p "$WORK/site"
python3 -m http.server 8081 --bind 127.0.0.1 --directory "$WORK/site" >"$WORK/site.log" 2>&1 &
site_pid=$!
python3 "$(dirname "$0")/slow_clients.py" 8080 50 10 >"$WORK/crowd.log" 2>&1 &
crowd_pid=$!
for _ in $(seq 1 50); do grep -q ready "$WORK/crowd.log" && break; sleep 0.1; done
grep -q ready "$WORK/crowd.log" || fail "the slow clients did not connect: $(cat "$WORK/crowd.log")"

ORVALIS_NODE_MODULES=$node_dir/node_modules node "$(dirname "$0")/remote_page_driver.mjs" \
    "$CONTROL" "http://other-site.test:8081/attack.html" "$win" "$WORK" "${names[@]}" ||
    fail "the remote page did not steer the player"
kill "$crowd_pid" "$site_pid" 2>/dev/null

send_keys "$win" Escape
wait_for_exit 10 || fail "Escape did not end the player"
pass "the player ends cleanly"
