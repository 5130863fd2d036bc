# The control server inside the real player with a model of three scenes: curl reads the status
# and the scene list, and "pause" sent twice stops and resumes the player.
. "$(dirname "$0")/remote_lib.sh"

wait_for_free_port
model=$WORK/three-scenes.pkg
three_scene_model "$model"
start_player "$model"
win=$(wait_for_window) || fail "no window appeared"
wait_for_server || fail "the control server does not answer"

status=$(get /status)
grep -qxF "<b>Filename:</b> $model<br>" <<<"$status" || fail "status does not name the model: $status"
grep -qxF "<b>Player Version:</b> 4929<br>" <<<"$status" || fail "status lacks the build: $status"
grep -qxF "<b>Viewport:</b> 800 x 600<br>" <<<"$status" || fail "status lacks the viewport: $status"
grep -qx "<b>Time:</b> [0-9][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-3][0-9]<br>" <<<"$status" || fail "status lacks the time: $status"
[ "$(grep -c '^<b>Scene:</b> ' <<<"$status")" = 3 ] || fail "status does not list three scenes: $status"
grep -qxF "<b>Total Scenes:</b> 3<br>" <<<"$status" || fail "status lacks the total: $status"
pass "curl reads the status page"

[ "$(get '/scenes?count')" = 3 ] || fail "/scenes?count is not 3"
for i in 0 1 2; do
    name=$(get "/scenes?$i")
    [ -n "$name" ] && [ "$name" != "[unknown]" ] || fail "scene $i has no name"
    grep -qF "<b>Scene:</b> $(sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g' <<<"$name")<br>" <<<"$status" ||
        fail "scene $i '$name' is not on the status page"
done
[ "$(get '/scenes?3')" = "[unknown]" ] || fail "/scenes?3 is not [unknown]"
pass "curl reads the scene count and names"

# A client that connects and says nothing is dropped; the next one is answered.
exec 3<>/dev/tcp/127.0.0.1/8080 || fail "could not connect a silent client"
[ "$(get /version)" = 4929 ] || fail "a silent client kept the server from answering"
exec 3>&-
pass "a silent client does not block the server"

code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$CONTROL$1"; }

# From the home view (which also stops a playing animation): paused, a scene chosen does not
# move the picture; the second "pause" resumes and the player flies there.
[ "$(code '/control?reset')" = 204 ] || fail "reset did not answer 204"
wait_for_rest "$win" "$WORK/before.rgb" || fail "the picture never came to rest"
[ "$(code '/control?pause')" = 204 ] || fail "pause did not answer 204"
[ "$(get '/scenes?set=1')" = "$(get '/scenes?1')" ] || fail "scene selection did not answer the name"
sleep 2
grab "$win" "$WORK/paused.rgb"
same_picture "$WORK/before.rgb" "$WORK/paused.rgb" || fail "the picture changed while paused"
pass "the first pause stops the player"

[ "$(code '/control?pause')" = 204 ] || fail "the second pause was not answered while paused"
wait_for_change "$win" "$WORK/paused.rgb" || fail "the player did not resume after the second pause"
pass "the second pause resumes the player"

[ "$(code '/control?quit')" = 200 ] || fail "an unknown command is not answered 200"
send_keys "$win" Escape
wait_for_exit 10 || fail "Escape did not end the player"
[ "$EXIT_STATUS" = 0 ] || fail "the player ended with status $EXIT_STATUS"
pass "the player ends cleanly"
