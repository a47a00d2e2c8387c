#!/usr/bin/env bash
# ONNX Runtime for node (the npm package onnxruntime-node, with the CPU
# build of the runtime it ships) in build/onnxruntime, where the tests that
# run exported ONNX models find it. Installs node and npm from Debian when
# they are missing. Asks npm's registry only when that version is not
# there yet, so it runs offline once installed. --ignore-scripts skips the
# package's install script, which fetches further binaries from outside
# npm's registry.
#   scripts/setup_onnxruntime.sh [FOLDER]     default: build/onnxruntime
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folder="${1:-$root/build/onnxruntime}"
version=1.22.0

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  "$root/scripts/install_packages.sh" node
fi

installed="$folder/node_modules/onnxruntime-node/package.json"
if [[ -f $installed ]] && grep -q "\"version\": \"$version\"" "$installed"; then
  exit 0
fi
mkdir -p "$folder"
echo '{"private": true, "description": "ONNX Runtime for Tarvelo'"'"'s tests"}' >"$folder/package.json"
echo "Installing onnxruntime-node $version into $folder"
(cd "$folder" && npm install --ignore-scripts --no-audit --no-fund --no-save --loglevel=error \
  "onnxruntime-node@$version" >/dev/null)
node -e 'require(process.argv[1])' "$folder/node_modules/onnxruntime-node"
