#!/usr/bin/env bash
# Import and bake speed: the sample house at --quality normal, and Sponza (from the shared models
# folder, when present) at --quality draft, each on 1, 2, 4, 8 threads and every core: wall time
# of the whole command, bake time, baked texels per second, and the scaling from 1 thread.
# Usage: bench/import_bench.sh [BUILD_DIR]; ORVALIS_MODELS_DIR names the models folder
# (default ../shared/models beside the checkout).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVALIS_BUILD_DIR:-$root/build}}
models=${ORVALIS_MODELS_DIR:-$root/../shared/models}
pack=$build/orvalis-pack
[ -x "$pack" ] || { echo "import_bench: $pack not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

run() {   # threads command... -> "wall bake texels rate"
    local threads=$1 start end out
    shift
    start=$(date +%s.%N)
    out=$("$pack" "$@" --threads "$threads" 2>/dev/null)
    end=$(date +%s.%N)
    # "light maps: N texels baked in S s on T threads (R texels/s)"
    echo "$out" | awk -v start="$start" -v end="$end" '/^light maps:/ {
        wall = end - start
        gsub(/[()]/, ""); print wall, $7, $3, $12 }'
}

measure() {   # title command...: on 1 thread, on 2, 4 and 8 where there are more cores, and on every core
    local title=$1 wall1 bake1 texels rate1 wallN bakeN rateN counts=() t
    shift
    read -r wall1 bake1 texels rate1 <<<"$(run 1 "$@")"
    printf '%s, %s texels\n' "$title" "$texels"
    printf '  %3d thread:  import %6.2f s, bake %6.2f s, %10.0f texels/s\n' 1 "$wall1" "$bake1" "$rate1"
    for t in 2 4 8; do [ "$t" -lt "$cores" ] && counts+=("$t"); done
    counts+=("$cores")
    for t in "${counts[@]}"; do
        read -r wallN bakeN _ rateN <<<"$(run "$t" "$@")"
        printf '  %3d threads: import %6.2f s, bake %6.2f s, %10.0f texels/s\n' "$t" "$wallN" "$bakeN" "$rateN"
        awk -v a="$bake1" -v b="$bakeN" -v n="$t" \
            'BEGIN { printf "  speed-up on %d threads over 1: %.2f (%.2f of linear)\n", n, a / b, a / b / n }'
    done
}

measure "sample house, --quality normal" sample "$work/sample.pkg" --quality normal
if [ -f "$models/sponza/sponza.obj" ]; then
    measure "Sponza, --quality draft" import "$models/sponza/sponza.obj" "$work/sponza.pkg" --quality draft
else
    echo "Sponza: $models/sponza/sponza.obj not found, skipped"
fi
