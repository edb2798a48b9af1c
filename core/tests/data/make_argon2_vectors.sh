#!/bin/sh
# Writes argon2_vectors.txt: Argon2 PHC strings made by Debian's `argon2`
# command-line tool (the reference implementation). One case per line,
# tab-separated: factor, secret, PHC string of "twk/<factor>/v1:<secret>".
# The first case has the cost this system hashes with; the others name other
# variants, versions and costs, which verification must honour.
set -eu
vector() {  # factor secret salt argon2-options...
  factor=$1 secret=$2 salt=$3
  shift 3
  phc=$(printf '%s' "twk/$factor/v1:$secret" | argon2 "$salt" "$@" -l 32 -e)
  printf '%s\t%s\t%s\n' "$factor" "$secret" "$phc"
}
{
  vector pin 482915 tarnwicksaltsalt -id -t 3 -m 16 -p 1
  vector password 'contraseña segura' saltsaltsaltsalt -id -t 2 -m 12 -p 4
  vector pattern 0-4-8-5-2 anothersalt12345 -id -t 1 -m 10 -p 2 -v 10
  vector password 'old style' argon2isaltvalue -i -t 2 -m 10 -p 1
} > argon2_vectors.txt
