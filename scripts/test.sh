#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
# Each stage is a script in scripts/stages/, run in name order; any failure fails the command.
# STAGES="10-build 20-sanitizers" runs only the named stages (a developer's shortcut).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"
# The test command's own builds stop on any warning (a user's build only reports them).
export CLATTERBOX_WERROR=ON

failed=()
start_all=$(date +%s)
for stage in "$root"/scripts/stages/*.sh; do
  name=$(basename "$stage" .sh)
  if [ -n "${STAGES:-}" ] && ! grep -qw -- "$name" <<<"$STAGES"; then continue; fi
  echo "=== $name" >&2
  start=$(date +%s)
  if bash "$stage"; then
    echo "=== $name passed in $(( $(date +%s) - start )) s" >&2
  else
    echo "=== $name FAILED after $(( $(date +%s) - start )) s" >&2
    failed+=("$name")
  fi
done

echo "=== all stages took $(( $(date +%s) - start_all )) s" >&2
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED stages: ${failed[*]}" >&2
  exit 1
fi
echo "All test stages passed." >&2
