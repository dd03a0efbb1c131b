#!/usr/bin/env bash
# The extension must export exactly one symbol, PyInit_morvanel_core.
set -euo pipefail
wheel="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
python3 -m zipfile -e "$wheel" "$tmp"
so="$(find "$tmp" -name 'morvanel_core*.so')"
exports="$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v '^$' | sort -u)"
if [ "$exports" != "PyInit_morvanel_core" ]; then
  echo "error: $so exports more than PyInit_morvanel_core:" >&2
  echo "$exports" >&2
  exit 1
fi
echo "exports: $exports"
needed="$(readelf -d "$so" | awk '/NEEDED/ {print $5}' | tr -d '[]' | sort | tr '\n' ' ')"
echo "needs: $needed"
