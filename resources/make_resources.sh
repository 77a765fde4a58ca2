#!/usr/bin/env bash
# Draws the window's banner (532 x 94) and the application icon (64 x 64) with ImageMagick 6.
# The PNG files are committed; run this again only to change the artwork.
#   usage: resources/make_resources.sh [output directory, default: this directory]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:-$here}
cjk_font=${CJK_FONT:-/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc}
latin_font=${LATIN_FONT:-DejaVu-Sans-Bold}
# No time stamps in the files, so that the same drawing gives the same bytes.
png_options=(-depth 8 -strip -define png:exclude-chunks=date,time)

# Banner: a dusk-blue to teal sweep, three soft hills on the right, the product name on the left.
convert -size 94x532 gradient:'#0e2f52'-'#17808a' -rotate -90 \
  \( -size 532x94 xc:none -fill '#ffffff18' \
     -draw 'circle 470,130 470,40' -draw 'circle 392,150 392,80' -draw 'circle 522,100 522,50' \) \
  -composite \
  -fill '#ffffff30' -draw 'rectangle 0,88 532,90' \
  -font "$latin_font" -pointsize 38 -fill white -annotate +22+52 'Zarn' \
  -font "$cjk_font" -pointsize 20 -fill '#e6f4f5' -annotate +136+50 '自动更新' \
  -font "$latin_font" -pointsize 11 -fill '#bfe3e6' -annotate +24+74 'TOLLANE UPDATER' \
  "${png_options[@]}" "$out/banner.png"

# Icon: a rounded teal tile with a white arrow coming down onto a tray.
convert -size 64x64 gradient:'#17808a'-'#0e2f52' \
  \( -size 64x64 xc:black -fill white -draw 'roundrectangle 2,2 61,61 12,12' \) \
  -alpha off -compose copy-opacity -composite -compose over \
  -fill white -stroke none \
  -draw 'rectangle 27,12 36,32' -draw 'polygon 18,30 45,30 31.5,44' \
  -draw 'rectangle 14,46 49,51' -draw 'rectangle 14,40 19,51' -draw 'rectangle 44,40 49,51' \
  "${png_options[@]}" "$out/tollane-icon.png"

identify "$out/banner.png" "$out/tollane-icon.png"
