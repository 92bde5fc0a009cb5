#!/usr/bin/env bash
# `norvane convert saga` and `convert pdf` through the real executable, on
# the UBL documents of tests/data in a folder named with Romanian letters and
# a space: the SAGA file must be byte for byte the golden one (the same on
# Linux and on Windows), and the PDFs must hold the golden words, page by
# page, file by file.
#   convert_golden_test.sh NORVANE [RUNNER]       RUNNER: e.g. wine64 for norvane.exe
#   NORVANE_UPDATE_GOLDEN=1 convert_golden_test.sh ...   rewrites the golden files
set -euo pipefail
exe=${1:?usage: convert_golden_test.sh NORVANE [RUNNER]}
runner=${2:-}
top=$(cd "$(dirname "$0")/../.." && pwd)
golden=$top/tests/app/golden
work=$(mktemp -d "${TMPDIR:-/tmp}/nv-convert.XXXXXX")
trap 'rm -rf "$work"' EXIT
run() { if [ -n "$runner" ]; then "$runner" "$exe" "$@"; else "$exe" "$@"; fi; }

for kind in saga pdf; do
  in="$work/$kind/Firma Ștefan și Fiii"
  mkdir -p "$in"
  cp "$top"/tests/data/ubl-en16931/*.xml "$top"/tests/data/ubl-en16931/*.XML "$in/"
  run convert "$kind" "$in" >"$work/$kind.json" 2>"$work/$kind.err" || {
    echo "convert $kind failed:" >&2
    cat "$work/$kind.err" >&2
    exit 1
  }
done

saga=$(find "$work/saga" -maxdepth 1 -name 'F_*.xml' | head -1)
[ -n "$saga" ] || { echo "no SAGA file written: $(cat "$work/saga.json")" >&2; exit 1; }
# Windows writes its lines as Linux does: no carriage returns may appear.
if [ "${NORVANE_UPDATE_GOLDEN:-}" = 1 ]; then cp "$saga" "$golden/convert_saga.xml"; fi
cmp "$saga" "$golden/convert_saga.xml" || { diff "$golden/convert_saga.xml" "$saga" | head -20 >&2; exit 1; }

# Each PDF's words per page, sorted (Typst releases lay out rotated marks in
# different reading orders); the day of the rendering, printed in the
# footer, as "<today>".
today=$(date +%d.%m.%Y)
pdfdir=$(find "$work/pdf" -maxdepth 1 -type d -name 'PDF_*' | head -1)
[ -n "$pdfdir" ] || { echo "no PDF folder written: $(cat "$work/pdf.json")" >&2; exit 1; }
words=$work/pdf-words.txt
: >"$words"
while IFS= read -r f; do
  pages=$(pdfinfo "$pdfdir/$f" | awk '/^Pages:/ {print $2}')
  echo "== $f ($pages pages)" >>"$words"
  for ((p = 1; p <= pages; p++)); do
    echo "-- page $p: $(pdftotext -q -f "$p" -l "$p" "$pdfdir/$f" - | tr -s ' \n\t\f' '\n' | sed -e '/^$/d' -e "s/^$today\$/<today>/" | LC_ALL=C sort | tr '\n' ' ')" >>"$words"
  done
done < <(cd "$pdfdir" && ls | LC_ALL=C sort)
if [ "${NORVANE_UPDATE_GOLDEN:-}" = 1 ]; then cp "$words" "$golden/convert_pdf_words.txt"; fi
diff "$golden/convert_pdf_words.txt" "$words" >&2 || { echo "the PDFs' words differ from the golden ones" >&2; exit 1; }
echo "convert saga and pdf: as the golden files"
