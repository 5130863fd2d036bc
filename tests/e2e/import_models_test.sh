# Real third-party models (glTF or OBJ folders under ORVALIS_MODELS_DIR): each imports, loads in
# the player, and shows a picture that is not blank. Skipped when the folder is absent.
. "$(dirname "$0")/lib.sh"

PACK=$BUILD_DIR/orvalis-pack
models=${ORVALIS_MODELS_DIR:-}
if [ -z "$models" ] || [ ! -d "$models" ]; then
    echo "SKIP: no model folder (ORVALIS_MODELS_DIR)"
    exit 0
fi

found=0
for dir in "$models"/*/; do
    file=$(find "$dir" -maxdepth 1 -type f \( -iname '*.gltf' -o -iname '*.glb' -o -iname '*.obj' \) | sort | head -n 1)
    [ -n "$file" ] || continue
    found=$((found + 1))
    name=$(basename "$dir")
    package=$WORK/$name.pkg
    start=$(date +%s)
    "$PACK" import "$file" "$package" --quality draft --texel 20 >"$WORK/$name.out" 2>"$WORK/$name.err" ||
        fail "$name: import failed: $(tail -n 2 "$WORK/$name.err")"
    pass "$name imported in $(( $(date +%s) - start )) s: $(head -n 1 "$WORK/$name.out" | sed 's/.*: //')"
    "$PACK" info "$package" >"$WORK/$name.info" 2>/dev/null || fail "$name: orvalis-pack info failed"
    grep -qx 'version: 22' "$WORK/$name.info" || fail "$name: info: $(cat "$WORK/$name.info")"

    start_player "$package"
    win=$(wait_for_window) || fail "$name: no window appeared"
    shot=$WORK/$name.png
    capture_window "$win" "$shot" || fail "$name: nothing drawn within 60 s (title: $(window_title "$win"))"
    title=$(window_title "$win")
    case "$title" in
        "CANNOT OPEN FILE"* | "WRONG FORMAT"* | "FAILED TO LOAD"* | "IN USE"*) fail "$name: the player refused it: $title" ;;
    esac
    cp "$shot" "$BUILD_DIR/import-$name.png" 2>/dev/null || true
    # A window without a model shows a few hundred colours at most (background, watermark,
    # compass); a textured, light-mapped model thousands.
    read -r mean colours <<<"$(convert "$shot" -colorspace gray -format '%[fx:mean] ' info: && convert "$shot" -format '%k' info:)"
    awk -v m="$mean" -v k="$colours" 'BEGIN { exit !(m > 0.05 && k > 1000) }' || fail "$name: blank picture (mean $mean, $colours colours)"
    pass "$name on screen (mean $mean, $colours colours)"
    send_keys "$win" Escape
    wait_for_exit 10 || fail "$name: Escape did not end the player"
done
[ "$found" -gt 0 ] || echo "SKIP: no glTF or OBJ model under $models"
exit 0
