#!/usr/bin/env bash
# Renders the logo (src/assets/logo.svg) to the PNG sizes the window icon is made from
# (public/assets/logo-<size>.png) and copies it as the page's icon. Run it after changing the
# logo; needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
for size in 16 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" src/assets/logo.svg -o "public/assets/logo-$size.png"
done
cp src/assets/logo.svg public/favicon.svg
