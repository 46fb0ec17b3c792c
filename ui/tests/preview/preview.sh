#!/bin/sh
# Screenshots of the built page with the stand-in bridge, for a person to look at.
# Usage: tests/preview/preview.sh OUTDIR [light|dark] PATH...   (run from ui/, after npm run build)
set -eu
out=$1; scheme=$2; shift 2
site=$(mktemp -d)
cp -r dist/. "$site"
cp tests/preview/mock-bridge.js "$site/mock-bridge.js"
sed -i 's#<head>#<head>\n    <script src="/mock-bridge.js"></script>#' "$site/index.html"
./node_modules/.bin/vite preview --outDir "$site" --port 4179 --strictPort >/dev/null 2>&1 &
server=$!
trap 'kill $server' EXIT
sleep 2
mkdir -p "$out"
flags=""
[ "$scheme" = dark ] && flags="--blink-settings=preferredColorScheme=0 --force-dark-mode"
for path in "$@"; do
  name=$(echo "$path" | tr '/?=' '___')
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$(mktemp -d)" --hide-scrollbars --window-size=1000,700 \
    --virtual-time-budget=5000 $flags \
    --screenshot="$out/${scheme}${name}.png" "http://127.0.0.1:4179$path" >/dev/null 2>&1
done
