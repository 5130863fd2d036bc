#!/usr/bin/env bash
# Loading a 1M-triangle package end to end, side by side with its peer, and the memory of it.
#   time:   orvalis-pack info PACKAGE (extraction, reading, mesh and scene hierarchies, scene
#           preparation) against unzip -P marbleway -p PACKAGE > /dev/null; best of RUNS each.
#   memory: the peak resident size of the load against the resident size right after it, as
#           the loader reports them (ORVALIS_DEBUG_TRACE=1), with /usr/bin/time -v's maximum.
# Usage: bench/model_load_bench.sh [BUILD_DIR]   (RUNS=5 by default)
set -euo pipefail
build=${1:-${ORVALIS_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}}
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/   # the package's cache file goes here, not into the shared /tmp

"$build/orvalis-fixture" interior-1m "$work/interior.pkg"
"$build/orvalis-fixture" interior-1m "$work/interior.ovca" --archive

# best_ns COMMAND...: the shortest wall time of RUNS runs, in nanoseconds.
best_ns() {
    local best=0 start end
    for _ in $(seq "$runs"); do
        start=$(date +%s%N)
        "$@" > /dev/null 2>&1
        end=$(date +%s%N)
        if (( best == 0 || end - start < best )); then best=$((end - start)); fi
    done
    echo "$best"
}

unzip -P marbleway -p "$work/interior.pkg" > /dev/null   # both runs start from the page cache
info_ns=$(best_ns "$build/orvalis-pack" info "$work/interior.pkg")
unzip_ns=$(best_ns unzip -P marbleway -p "$work/interior.pkg")
awk -v a="$info_ns" -v b="$unzip_ns" 'BEGIN {
    printf "load 1M triangles: orvalis-pack info %.1f ms, unzip -p %.1f ms, ratio %.2f (goal <= 1.5)\n", a / 1e6, b / 1e6, a / b }'

log=$work/memory.log
ORVALIS_DEBUG_TRACE=1 /usr/bin/time -v "$build/orvalis-pack" info "$work/interior.ovca" > /dev/null 2> "$log"
awk '/^Resident memory after load:/ { after = $5; peak = $8 }
     /Maximum resident set size/ { max = $NF }
     END { printf "memory 1M triangles: peak %d kB, after the read %d kB, ratio %.2f (goal <= 1.3); time -v maximum %d kB\n",
                  peak, after, peak / after, max }' "$log"
