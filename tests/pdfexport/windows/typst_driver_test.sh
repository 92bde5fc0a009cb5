#!/usr/bin/env bash
# node.exe typst\driver.js, as the Windows program runs it, under Wine:
#   - answers --version as Typst does;
#   - renders the invoice fixture in the renderer's three layouts (one
#     invoice, a combined document, a batch with page numbers per invoice)
#     to PDFs with the pages and, page by page, the words of the Linux
#     build's (Typst 0.10), in IBM Plex Sans only;
#   - reports a broken source as "file:line:col: error: message" and exit 1.
#
#   typst_driver_test.sh PREFIX SHIM_DLL WINDOWS_SRC_DIR TEMPLATE FONTS_DIR LINUX_TYPST SOURCE_DIR
set -euo pipefail
prefix=$1 shim=$2 win=$3 template=$4 fonts=$5 linux_typst=$6 source=$7
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX=$prefix WINEDEBUG=-all
work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-typst-driver.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The stand-in for the system library the prefix lacks.
cp "$shim" "$prefix/drive_c/windows/system32/bcryptprimitives.dll"

win_typst() { "$wine" "$win/node.exe" "$win/typst/driver.js" "$@"; }

version=$(win_typst --version 2>&1)
[[ $version == "typst 0.14."* ]] || fail "--version answered '$version'"

fixture=$source/tests/pdfexport/render/fixtures/full.json
python3 - "$fixture" "$work/docs.json" <<'PY'
import json, sys
rec = json.load(open(sys.argv[1], encoding="utf-8"))
second = dict(rec, number="FCT-2026/0043", cancelled=True)
json.dump({"docs": [rec, second, rec]}, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False)
PY

# The drivers the renderer appends (renderer.cpp), after the footer's page
# numbers for each release.
driver_one='#render-invoice(json("input.json"), page-numbers: page-numbers)'
driver_loop() {
  printf '#let docs = json("input.json").docs\n#for (i, doc) in docs.enumerate() {\n'
  printf '  if i > 0 { pagebreak(weak: false) }\n  render-invoice(doc, %s, page-numbers: page-numbers)\n}\n' "$1"
}

# compile TYPST-FUNCTION RELEASE LAYOUT OUT.pdf
compile() {
  local run=$1 release=$2 layout=$3 out=$4 dir
  dir=$(mktemp -d "$work/job.XXXXXX")
  mkdir "$dir/src"
  { cat "$template"; echo; cat "$source/assets/invoice_pages_$release.typ"; } >"$dir/src/main.typ"
  case $layout in
    one) echo "$driver_one" >>"$dir/src/main.typ"; cp "$fixture" "$dir/src/input.json" ;;
    combined) driver_loop "index: i" >>"$dir/src/main.typ"; cp "$work/docs.json" "$dir/src/input.json" ;;
    batch) driver_loop "local-pages: i" >>"$dir/src/main.typ"; cp "$work/docs.json" "$dir/src/input.json" ;;
  esac
  (cd "$dir/src" && $run compile --root . --font-path "$fonts" --diagnostic-format short main.typ "$out") \
    || fail "$release $layout did not compile"
}

for layout in one combined batch; do
  compile win_typst 0.14 $layout "$work/win-$layout.pdf"
  compile "$linux_typst" 0.10 $layout "$work/linux-$layout.pdf"
  pages=$(pdfinfo "$work/win-$layout.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')
  [ "$pages" = "$(pdfinfo "$work/linux-$layout.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')" ] \
    || fail "$layout: $pages pages, not as many as on Linux"
  # Page by page the same words; the reading order of the rotated
  # cancellation mark among them is the extractor's, not the document's.
  for ((p = 1; p <= pages; p++)); do
    for os in win linux; do
      # (poppler 22 warns of Typst 0.14's accessibility marks: not ours to fix)
      pdftotext -f $p -l $p "$work/$os-$layout.pdf" - 2>/dev/null | tr -s ' \n\t\f' '\n' | sort >"$work/$os-$layout-$p.words"
    done
    diff -u "$work/linux-$layout-$p.words" "$work/win-$layout-$p.words" >&2 || fail "$layout: page $p has other text"
  done
  pdftotext "$work/win-$layout.pdf" "$work/win-$layout.txt" 2>/dev/null
  pdffonts "$work/win-$layout.pdf" 2>/dev/null | tail -n +3 | awk '{print $1}' | grep -v 'IBMPlexSans' \
    && fail "$layout: a font other than IBM Plex Sans is in the PDF"
  echo "ok: $layout ($pages pages)"
done
grep -q 'Pagina 2 / 3' "$work/win-combined.txt" || fail "combined: pages do not count through the document"
grep -q 'Pagina 2 / 3' "$work/win-batch.txt" && fail "batch: pages count through the document"
grep -qx 'FCT-2026/0043' "$work/win-combined-2.words" || fail "combined: the second invoice is not on page 2"

# A broken source: the error on stderr, in the short form, and exit 1.
mkdir -p "$work/bad"
printf 'Hello\n\n#let x = (1\n' >"$work/bad/main.typ"
set +e
err=$(cd "$work/bad" && win_typst compile --root . --font-path "$fonts" --diagnostic-format short main.typ out.pdf 2>&1)
rc=$?
set -e
[ $rc -eq 1 ] || fail "a broken source exited with $rc"
[[ $err == "main.typ:3:10: error: unclosed delimiter"* ]] || fail "a broken source reported '$err'"
[ ! -e "$work/bad/out.pdf" ] || fail "a broken source left a PDF"
echo "ok: diagnostics"
