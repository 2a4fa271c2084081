#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test of one
# preset (default: "default"; also "asan", "tsan").
#   bash scripts/test.sh [preset] [extra ctest arguments...]
# A first argument that starts with "-" is a ctest argument (preset "default"),
# so "bash scripts/test.sh -LE slow" works as well.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
if [ $# -gt 0 ]; then
  case "$1" in
    -*) ;;
    *) preset="${1:-default}"; shift ;;
  esac
fi
bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --parallel "$(nproc)"
if ! ctest --preset "$preset" --parallel "$(nproc)" "$@"; then
  # The soak's own report (seed, faults, broken invariant, replay command) at
  # the end, where a short tail of the log still shows it.
  log="build/$preset/Testing/Temporary/LastTest.log"
  if [ -f "$log" ] && grep -q "==== soak failures ====" "$log"; then
    echo "=== soak failures ($preset) ==="
    awk '/==== soak failures ====/ {on = 1} on && /^[0-9]+ passed, [0-9]+ failed/ {print; on = 0} on' "$log" |
      grep -E "^(----|faults|application|delivered|camera|integrity|memory|time|processor|recovery|result|replay|[0-9]+ passed)" |
      cut -c1-400 | tail -n 40
  fi
  exit 1
fi
