#!/usr/bin/env bash
# Installs what the build and the tests need and is not on the machine yet:
# the Debian packages listed in deps/apt/*.txt and the npm packages of every
# package-lock.json in the repository. A second run installs nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

want=$(cat deps/apt/*.txt 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $want; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm: each folder with a package-lock.json gets `npm ci` when its lock file
# changed since the last install.
locks=$( (git ls-files '*package-lock.json' 2>/dev/null || find . -name package-lock.json -not -path '*/node_modules/*') | grep -v node_modules || true)
for lock in $locks; do
  dir=$(dirname "$lock")
  sum=$(sha256sum "$lock" | cut -d' ' -f1)
  stamp="$dir/node_modules/.norvane-lock-sum"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    echo "deps: npm ci in $dir" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$sum" > "$stamp"
  fi
done
