#!/usr/bin/env bash
# Signs a category list for a build that carries a real public key.
#
#   scripts/sign_category_list.sh SECRET_KEY LIST [TRUSTED_COMMENT]
#
# Writes LIST.minisig beside LIST with Debian's minisign (prehashed
# signature), checks it, and prints the public key line that the build takes
# as TWK_CATEGORY_LIST_PUBLIC_KEY. A key pair is made once with
#   minisign -G -p category_list.pub -s category_list.key
# and the public key line is the second line of category_list.pub.
set -euo pipefail

if (($# < 2 || $# > 3)); then
  echo "usage: $0 SECRET_KEY LIST [TRUSTED_COMMENT]" >&2
  exit 2
fi
secret_key=$1
list=$2
comment=${3:-"category list $(basename -- "$list") signed $(date -u +%Y-%m-%dT%H:%M:%SZ)"}
minisign=/usr/bin/minisign
if [[ ! -x $minisign ]]; then
  echo "minisign is missing: run scripts/setup.sh" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
public_key=$work/key.pub
"$minisign" -R -s "$secret_key" -p "$public_key" >/dev/null
"$minisign" -S -s "$secret_key" -m "$list" -x "$list.minisig" -t "$comment" >/dev/null
"$minisign" -V -q -p "$public_key" -m "$list" -x "$list.minisig"
echo "TWK_CATEGORY_LIST_PUBLIC_KEY=$(sed -n 2p "$public_key")"
