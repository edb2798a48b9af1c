#!/usr/bin/env bash
# Checks that the core's folders include only downwards: a file in one folder
# of core/ may include headers of its own folder and of the folders listed
# before it in core/README.md's order, never of a folder listed after it.
# Tests and their shared support (any tests/ folder) may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

order=$(sed -n 's/^Order: *//p' core/README.md)
[[ -n "$order" ]] || { echo "check_layers: no 'Order:' line in core/README.md" >&2; exit 1; }
declare -A rank
i=0
for folder in $order; do rank[$folder]=$i; i=$((i + 1)); done

status=0
while IFS= read -r file; do
  folder=${file#core/}
  folder=${folder%%/*}
  [[ -n "${rank[$folder]:-}" ]] || { echo "$file: folder '$folder' is missing from core/README.md's order"; status=1; continue; }
  while IFS= read -r target; do
    [[ -n "${rank[$target]:-}" ]] || { echo "$file: includes from unknown folder core/$target"; status=1; continue; }
    if ((rank[$target] > rank[$folder])); then
      echo "$file: core/$folder must not include core/$target (a higher folder)"
      status=1
    fi
  done < <(sed -n 's|^#include "core/\([a-z_]*\)/.*|\1|p' "$file")
done < <({ git ls-files 'core/*.h' 'core/*.cc'; git ls-files --others --exclude-standard 'core/*.h' 'core/*.cc'; } | grep -v '/tests/')
exit $status
