# The installed player: `cmake --install` into a prefix, and the Debian package unpacked into a
# scratch root, each give programs that run from any folder with the source and build trees
# out of sight, open the sample, and are the desktop's choice for a *.pkg file.
. "$(dirname "$0")/lib.sh"

SOURCE_DIR=${ORVALIS_SOURCE_DIR:?ORVALIS_SOURCE_DIR must name the source folder}
TYPE=application/x-orvalis-package
mkdir -p "$WORK/elsewhere" "$WORK/home"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)

# hidden DIR PROGRAM ARGS...: runs PROGRAM in DIR with the source and build trees covered by
# empty folders (a mount namespace of its own), so nothing can be read from them; without
# mount namespaces it runs in DIR with the trees in place. A script that execs all the way, so
# a program started in the background keeps the PID the shell reports.
HIDE=0
unshare --mount true 2>/dev/null && HIDE=1
hidden=$WORK/hidden
if [ "$HIDE" = 1 ]; then
    # The build tree first: it may lie inside the source tree.
    cat >"$hidden" <<HIDDEN
#!/usr/bin/env bash
exec unshare --mount bash -c 'mount -t tmpfs none "\$1" && mount -t tmpfs none "\$2" && cd "\$3" && shift 3 && exec "\$@"' \\
    hide "$BUILD_DIR" "$SOURCE_DIR" "\$@"
HIDDEN
else
    printf '#!/usr/bin/env bash\ncd "$1" && shift && exec "$@"\n' >"$hidden"
fi
chmod +x "$hidden"

# check_programs BIN: versions, help and a wrong option, from a folder outside both trees.
check_programs() {
    local bin=$1 out err status
    for program in orvalis-player orvalis-pack; do
        out=$("$hidden" "$WORK/elsewhere" "$bin/$program" --version) || fail "$program --version failed"
        [[ $out =~ ^$program\ ([0-9]+\.[0-9]+\.[0-9]+)\ \(build\ 4929\)$ ]] || fail "$program --version says '$out'"
        VERSION=${BASH_REMATCH[1]}
    done
    "$hidden" "$WORK/elsewhere" "$bin/orvalis-player" --help >"$WORK/help.out" 2>"$WORK/help.err" ||
        fail "orvalis-player --help failed"
    head -n 1 "$WORK/help.out" | grep -q '^Usage: orvalis-player ' || fail "no usage on standard output"
    [ ! -s "$WORK/help.err" ] || fail "--help wrote to standard error"
    status=0
    "$hidden" "$WORK/elsewhere" "$bin/orvalis-player" --no-such-option >"$WORK/bad.out" 2>"$WORK/bad.err" || status=$?
    [ "$status" = 2 ] || fail "unknown option exits with $status"
    [ ! -s "$WORK/bad.out" ] || fail "unknown option wrote to standard output"
    grep -qF "unknown option '--no-such-option'" "$WORK/bad.err" || fail "no error text: $(cat "$WORK/bad.err")"
    grep -q '^Usage: orvalis-player ' "$WORK/bad.err" || fail "no usage on standard error"
}

# show_sample BIN: the installed orvalis-pack builds the sample in a folder of its own and the
# installed player opens it by a relative path and draws it.
show_sample() {
    local bin=$1 title
    rm -f "$WORK/elsewhere/sample.pkg"
    "$hidden" "$WORK/elsewhere" "$bin/orvalis-pack" sample sample.pkg --quality draft --texel 12 >/dev/null 2>"$WORK/pack.err" ||
        fail "installed orvalis-pack sample failed: $(tail -n 3 "$WORK/pack.err")"
    "$hidden" "$WORK/elsewhere" "$bin/orvalis-player" sample.pkg >"$WORK/player.out" 2>"$WORK/player.err" &
    PLAYER_PID=$!
    local win
    win=$(wait_for_window) || fail "no window appeared"
    capture_window "$win" "$WORK/shot.png" || fail "nothing drawn within 60 s (title: $(window_title "$win"))"
    title=$(window_title "$win")
    case "$title" in
        "CANNOT OPEN FILE"* | "WRONG FORMAT"* | "FAILED TO LOAD"* | "IN USE"*) fail "the installed player refused the sample: $title" ;;
    esac
    spread=$(convert "$WORK/shot.png" -colorspace gray -format '%[fx:standard_deviation]' info:)
    awk -v s="$spread" 'BEGIN { exit !(s > 0.06) }' || fail "picture is flat (deviation $spread)"
    send_keys "$win" Escape
    wait_for_exit 10 || fail "Escape did not end the installed player"
    [ "$EXIT_STATUS" = 0 ] || fail "installed player ended with status $EXIT_STATUS"
}

# open_from_desktop SHARE BIN: with SHARE's MIME type and desktop entry registered, the
# desktop's default application for a *.pkg file is the player, and opening the file through
# it (what a double click does) shows the model.
open_from_desktop() {
    local share=$1 bin=$2 win
    update-mime-database "$share/mime" >/dev/null 2>&1 || fail "update-mime-database failed"
    update-desktop-database "$share/applications" || fail "update-desktop-database failed"
    (
        export PATH=$bin:$PATH XDG_DATA_HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home XDG_DATA_DIRS=$share:/usr/share
        type=$(gio info -a standard::content-type "$WORK/elsewhere/sample.pkg" | sed -n 's/^ *standard::content-type: //p')
        [ "$type" = "$TYPE" ] || fail "sample.pkg is '$type'"
        gio mime "$TYPE" | grep -q "^Default application for .*: orvalis-player.desktop$" || fail "player is not the default: $(gio mime "$TYPE")"
        gio open "$WORK/elsewhere/sample.pkg" >"$WORK/open.out" 2>&1 || fail "gio open failed: $(cat "$WORK/open.out")"
    ) || exit 1
    for _ in $(seq 1 100); do
        win=$(xdotool search --onlyvisible --maxdepth 1 --name "sample" 2>/dev/null | head -n 1)
        [ -n "$win" ] && break
        sleep 0.1
    done
    [ -n "$win" ] || fail "opening sample.pkg from the desktop showed no window"
    send_keys "$win" Escape
    for _ in $(seq 1 100); do
        xdotool search --onlyvisible --maxdepth 1 --name . >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    fail "the player opened from the desktop did not end"
}

# cmake --install into a prefix.
prefix=$WORK/prefix
cmake --install "$BUILD_DIR" --prefix "$prefix" --strip >"$WORK/install.out" 2>&1 || fail "cmake --install: $(tail -n 3 "$WORK/install.out")"
for f in bin/orvalis-player bin/orvalis-pack share/applications/orvalis-player.desktop \
         share/mime/packages/orvalis-player.xml share/icons/hicolor/scalable/apps/orvalis-player.svg \
         share/icons/hicolor/256x256/apps/orvalis-player.png share/man/man1/orvalis-player.1.gz \
         share/man/man1/orvalis-pack.1.gz share/doc/orvalis-player/README.md; do
    [ -f "$prefix/$f" ] || fail "cmake --install left out $f"
done
check_programs "$prefix/bin"
pass "installed into a prefix: version $VERSION, --help, wrong option"
show_sample "$prefix/bin"
pass "the installed player shows the sample (source tree hidden: $HIDE)"
open_from_desktop "$prefix/share" "$prefix/bin"
pass "a *.pkg file opens in the installed player from the desktop"

# The Debian package, made from the same build.
cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$WORK/deb" >"$WORK/cpack.out" 2>&1 ||
    fail "cpack: $(tail -n 5 "$WORK/cpack.out")"
deb=$WORK/deb/orvalis-player_${VERSION}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$WORK/deb")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvalis-player ] && [ "$(field Version)" = "$VERSION" ] && [ "$(field Architecture)" = amd64 ] ||
    fail "control fields: $(dpkg-deb -f "$deb" Package Version Architecture)"
depends=$(field Depends)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
# Every library the programs link comes from a package the control file depends on...
root=$WORK/root
dpkg -x "$deb" "$root"
for program in "$root"/usr/bin/*; do
    for soname in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
        path=$(ldd "$program" | awk -v s="$soname" '$1 == s { print $3 }')
        owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1)
        owner=${owner%%:*}
        [ -n "$owner" ] || fail "no package owns $soname ($path)"
        grep -qxF "$owner" <<<"$depends_names" || fail "$(basename "$program") links $soname of $owner, not in Depends: $depends"
    done
done
# ... and none of the test tools is among them.
# (Embree is no test tool: orvalis-pack bakes light maps with it.)
for tool in gtest googletest benchmark chromium tesseract nodejs xvfb clang imagemagick; do
    grep -qi "$tool" <<<"$depends" && fail "Depends names the test tool $tool: $depends"
done
pass "package $(basename "$deb"): Depends read off the linked libraries"
for program in orvalis-player orvalis-pack; do
    grep -qF -e "$SOURCE_DIR" -e "$BUILD_DIR" < <(strings "$root/usr/bin/$program") &&
        fail "$program names the source or build folder"
done
dpkg-deb -c "$deb" | grep -q ' \./usr/share/applications/orvalis-player.desktop$' || fail "no desktop entry in the package"
check_programs "$root/usr/bin"
show_sample "$root/usr/bin"
pass "the packaged player, unpacked with dpkg -x, shows the sample"
open_from_desktop "$root/usr/share" "$root/usr/bin"
pass "a *.pkg file opens in the packaged player from the desktop"
