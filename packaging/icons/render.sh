#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders the PNG icons of the hicolor theme from the shapes of ../velorin-transfer.svg, drawn
# with ImageMagick at four times 256 pixels and scaled down (ImageMagick's own SVG reader leaves
# out the gradient). Run it after changing the SVG, and keep the two in step:
#   packaging/icons/render.sh
set -euo pipefail
cd "$(dirname "$0")"
# The SVG's coordinates (a 256 pixel canvas), times four.
s() { local out=() v; for v in "$@"; do out+=($((v * 4))); done; echo "${out[*]}"; }
poly() { local points=() i args=("$@"); for ((i = 0; i < ${#args[@]}; i += 2)); do points+=("$((args[i] * 4)),$((args[i + 1] * 4))"); done; echo "polygon ${points[*]}"; }
read -r tile_x tile_size radius end < <(s 8 240 48 247)
master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT
convert -size 1024x1024 xc:none \
    \( -size "${tile_size}x${tile_size}" gradient:'#3b82f6-#1e40af' \) -geometry "+$tile_x+$tile_x" -composite \
    \( -size 1024x1024 xc:black -fill white \
       -draw "roundrectangle $tile_x,$tile_x $((end + 3)),$((end + 3)) $radius,$radius" \) \
    -alpha off -compose CopyOpacity -composite -compose over \
    -fill white -draw "$(poly 64 100 164 100 164 76 204 112 164 148 164 124 64 124)" \
    -fill 'rgba(255,255,255,0.75)' -draw "$(poly 192 156 92 156 92 132 52 168 92 204 92 180 192 180)" \
    PNG32:"$master"
for size in 16 22 24 32 48 64 128 256; do
    convert "$master" -filter Lanczos -resize "${size}x${size}" -strip \
        -define png:exclude-chunks=date,time PNG32:"velorin-transfer-$size.png"
done
