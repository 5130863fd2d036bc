# The files that make the player a desktop application: the desktop entry validates, the MIME
# type claims *.pkg files that are zips and no other, the PNG icon is the SVG's rendering, and
# the man pages are well-formed and name every option the programs' --help texts name.
. "$(dirname "$0")/lib.sh"

SOURCE_DIR=${ORVALIS_SOURCE_DIR:?ORVALIS_SOURCE_DIR must name the source folder}
DIST=$SOURCE_DIR/dist
TYPE=application/x-orvalis-package

# Desktop entry.
desktop=$DIST/orvalis-player.desktop
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate warns: $report"
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(entry Exec)" = "orvalis-player %f" ] || fail "Exec is '$(entry Exec)'"
[ "$(entry Categories)" = "Graphics;Viewer;" ] || fail "Categories are '$(entry Categories)'"
[ "$(entry MimeType)" = "$TYPE;" ] || fail "MimeType is '$(entry MimeType)'"
[ -f "$DIST/icons/$(entry Icon).svg" ] || fail "no icon named '$(entry Icon)'"
pass "desktop entry validates"

# MIME type, in a MIME database of its own beside the system's: the system's globs also claim
# *.pkg (xar installers), so a tie on the glob is settled by the content.
mkdir -p "$WORK/share/mime/packages" "$WORK/home"
cp "$DIST/orvalis-player-mime.xml" "$WORK/share/mime/packages/orvalis-player.xml"
export XDG_DATA_HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home XDG_DATA_DIRS=$WORK/share:/usr/share
report=$(update-mime-database "$WORK/share/mime" 2>&1) || fail "update-mime-database: $report"
[ -z "$report" ] || fail "update-mime-database warns: $report"
content_type() { gio info -a standard::content-type "$1" | sed -n 's/^ *standard::content-type: //p'; }
"$BUILD_DIR/orvalis-pack" sample "$WORK/house.pkg" --quality draft --texel 40 >/dev/null 2>&1 || fail "no sample"
printf 'xar!\0\034\0\001' >"$WORK/installer.pkg"
head -c 64 /dev/zero >>"$WORK/installer.pkg"
printf 'plain text\n' >"$WORK/notes.txt"
(cd "$WORK" && zip -q notes.zip notes.txt)
while read -r file expected; do
    got=$(content_type "$WORK/$file")
    [ "$got" = "$expected" ] || fail "$file is '$got', expected '$expected'"
done <<CASES
house.pkg $TYPE
notes.zip application/zip
installer.pkg application/x-xar
CASES
pass "MIME type: a *.pkg zip is a model package; a plain zip and a xar *.pkg stay what they are"

# Icon: 256 pixels square and the current SVG's rendering (dist/icons/render-png makes it).
[ "$(identify -format '%wx%h' "$DIST/icons/orvalis-player.png")" = "256x256" ] || fail "PNG icon is not 256x256"
xmllint --noout "$DIST/icons/orvalis-player.svg" || fail "SVG icon is not well-formed"
rsvg-convert -w 256 -h 256 "$DIST/icons/orvalis-player.svg" -o "$WORK/icon.png" || fail "rsvg-convert failed"
difference=$(compare -metric RMSE "$DIST/icons/orvalis-player.png" "$WORK/icon.png" null: 2>&1 | sed 's/.*(\(.*\))/\1/')
awk -v d="$difference" 'BEGIN { exit !(d < 0.01) }' || fail "PNG icon differs from the SVG (RMSE $difference): run dist/icons/render-png"
pass "icon: PNG is the SVG at 256 px"

# Man pages: no groff warnings, the version on the header line, every option of --help named.
version=$("$BUILD_DIR/orvalis-player" --version | sed -n 's/^orvalis-player \([^ ]*\) .*/\1/p')
for program in orvalis-player orvalis-pack; do
    page=$BUILD_DIR/dist/man/$program.1
    report=$(groff -man -ww -z "$page" 2>&1) || fail "$program.1: groff failed: $report"
    [ -z "$report" ] || fail "$program.1: groff warns: $report"
    grep -q "^\.TH .* \"Orvalis Player $version\"" "$page" || fail "$program.1 does not carry version $version"
    text=$(sed 's/\\-/-/g' "$page")
    words=$("$BUILD_DIR/$program" --help | grep -oE -- '(^| )--?[a-z][a-z-]*' | tr -d ' ' | sort -u)
    [ "$program" = orvalis-pack ] &&
        words="$words $("$BUILD_DIR/$program" --help | sed -n 's/^  orvalis-pack \([a-z]*\) .*/\1/p')"
    for word in $words; do
        grep -qF -- "$word" <<<"$text" || fail "$program.1 does not mention $word"
    done
done
pass "man pages well-formed and complete"
