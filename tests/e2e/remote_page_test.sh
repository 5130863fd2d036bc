# The built-in remote control page in headless Chromium steers the real player: it lists the
# three scenes, a click on the second flies there, and the pause button pauses and resumes.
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

ORVALIS_NODE_MODULES=$node_dir/node_modules node "$(dirname "$0")/remote_page_driver.mjs" \
    "$CONTROL" "$win" "$WORK" "${names[@]}" || fail "the remote page did not steer the player"

send_keys "$win" Escape
wait_for_exit 10 || fail "Escape did not end the player"
pass "the player ends cleanly"
