#!/bin/sh
# Installs the peer the one-shot benchmark compares with (playwright-core from npm) into
# build/bench-peer, outside the tracked files. No browser is downloaded: the peer drives
# Debian's Chromium.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
dest="$root/build/bench-peer"
mkdir -p "$dest"
cp "$(dirname "$0")/package.json" "$dest/package.json"
cd "$dest"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --ignore-scripts
