#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Clatterbox needs.
# The lists live in scripts/deps/*.txt (one package a line, # starts a comment).
# Idempotent: it runs apt-get only when something is missing, and `apt-get update` once then.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=("$@")
if [ ${#lists[@]} -eq 0 ]; then
  lists=("$here"/deps/*.txt)
fi

wanted=()
for list in "${lists[@]}"; do
  while read -r line; do
    line=${line%%#*}
    for pkg in $line; do wanted+=("$pkg"); done
  done <"$list"
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}" >&2
# The Windows build needs 32-bit Wine too; the architecture must be known before the update.
if printf '%s\n' "${missing[@]}" | grep -q '^wine32'; then
  dpkg --print-foreign-architectures | grep -q i386 || $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
