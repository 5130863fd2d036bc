#!/usr/bin/env bash
# The layer check on the built libraries: no folder library uses a symbol that only a library of
# a layer above it defines, so an upward call fails here even where the linker would find the
# symbol in an object that some other call pulled in.
# Usage: check_layer_links.sh LIBRARY_DIR "LAYER..." (lowest first)
set -euo pipefail
dir=$1
read -r -a layers <<<"$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for layer in "${layers[@]}"; do
    lib=$dir/liborvalis_$layer.a
    : >"$work/$layer.defined"
    : >"$work/$layer.undefined"
    [ -f "$lib" ] || continue
    nm -g --defined-only "$lib" 2>/dev/null | awk 'NF >= 3 && $2 != "U" { print $3 }' | sort -u >"$work/$layer.defined"
    nm -g --undefined-only "$lib" 2>/dev/null | awk '{ print $NF }' | sort -u >"$work/$layer.undefined"
done
faults=0
for ((i = 0; i < ${#layers[@]}; ++i)); do
    from=${layers[i]}
    for ((j = i + 1; j < ${#layers[@]}; ++j)); do
        to=${layers[j]}
        # Defined above and not in the layer itself (weak inline copies are defined in both).
        comm -12 "$work/$from.undefined" "$work/$to.defined" | comm -23 - "$work/$from.defined" >"$work/up" || true
        if [ -s "$work/up" ]; then
            faults=1
            echo "$from uses symbols of $to, a layer above it:"
            c++filt <"$work/up" | sed 's/^/  /' | head -n 20
        fi
    done
done
[ "$faults" = 0 ] && echo "libraries in layer order"
exit "$faults"
