#!/usr/bin/env bash
# Makes the program's icon, assets/tarvo-edge-agent.ico, from its drawing, assets/icon.svg:
# six 32-bit images of 16, 32, 48, 64, 128 and 256 pixels, each stored as PNG, and a preview
# sheet of the result (assets/icon-preview.png). The ICO is committed, so a build never needs
# these tools; run this after changing the drawing.
#   Needs: apt-get install librsvg2-bin python3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
svg=$root/assets/icon.svg
ico=$root/assets/tarvo-edge-agent.ico
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for tool in rsvg-convert python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "make-icon: $tool not found (apt-get install librsvg2-bin python3)" >&2
    exit 2
  fi
done
pngs=()
for size in 16 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --format png --output "$tmp/$size.png" "$svg"
  pngs+=("$tmp/$size.png")
done
python3 "$root/scripts/ico_tool.py" pack "$ico" "${pngs[@]}"
python3 "$root/scripts/ico_tool.py" preview "$ico" "$root/assets/icon-preview.png"
echo "make-icon: wrote $ico ($(stat -c %s "$ico") bytes) and assets/icon-preview.png"
