#!/usr/bin/env bash
# Import and bake of the sample house at --quality normal, on 2 threads and on every core:
# wall time of the whole command, bake time and baked texels per second, and the speed-up.
# Usage: bench/import_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-${ORVALIS_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}}
pack=$build/orvalis-pack
[ -x "$pack" ] || { echo "import_bench: $pack not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

run() {   # threads -> "wall bake texels rate"
    local threads=$1 start end out
    start=$(date +%s.%N)
    out=$("$pack" sample "$work/sample-$threads.pkg" --quality normal --threads "$threads" 2>/dev/null)
    end=$(date +%s.%N)
    # "light maps: N texels baked in S s on T threads (R texels/s)"
    echo "$out" | awk -v start="$start" -v end="$end" '/^light maps:/ {
        wall = end - start
        gsub(/[()]/, ""); print wall, $7, $3, $12 }'
}

read -r wall2 bake2 texels rate2 <<<"$(run 2)"
read -r wallN bakeN _ rateN <<<"$(run "$cores")"
printf 'sample house, --quality normal, %s texels\n' "$texels"
printf '  %3d threads: import %6.2f s, bake %6.2f s, %10.0f texels/s\n' 2 "$wall2" "$bake2" "$rate2"
printf '  %3d threads: import %6.2f s, bake %6.2f s, %10.0f texels/s\n' "$cores" "$wallN" "$bakeN" "$rateN"
awk -v a="$bake2" -v b="$bakeN" -v n="$cores" 'BEGIN { printf "  speed-up of the bake on %d threads over 2: %.2f\n", n, a / b }'
