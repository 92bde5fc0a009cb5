#!/usr/bin/env bash
# Builds the Windows installer, Norvane-Setup-<version>.exe, from a Windows
# build folder: norvane.exe, node.exe and typst\ from its src\ folder (as the
# build lays them out), the licences, and packaging/windows/norvane.nsi.
#
#   tools/windows/installer.sh BUILD_DIR VERSION [OUT_DIR]
#   NORVANE_INSTALLER_EXE=FILE   take norvane.exe from FILE instead
#   NORVANE_INSTALLER_FAST=1     zlib instead of LZMA (tests: minutes quicker)
#
# Prints the installer's path. Files of the tests (stand-in DLLs, the Wine
# shims) live elsewhere in the build folder and are never staged.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: installer.sh BUILD_DIR VERSION [OUT_DIR]}" && pwd)
version=${2:?usage: installer.sh BUILD_DIR VERSION [OUT_DIR]}
out=${3:-$build/packaging/windows}
exe=${NORVANE_INSTALLER_EXE:-$build/src/norvane.exe}
addon=typst-ts-node-compiler.win32-x64-msvc.node
npm_typst=$top/tools/windows/typst/node_modules

need() { [ -f "$1" ] || { echo "installer: $1 is missing${2:+ ($2)}" >&2; exit 1; }; }
need "$exe" "build norvane.exe first"
need "$build/src/node.exe" "run tools/deps.sh and configure the windows preset"
need "$build/src/typst/driver.js"
need "$build/src/typst/$addon"
command -v makensis >/dev/null || { echo "installer: makensis is missing (Debian's nsis)" >&2; exit 1; }

stage=$build/packaging/windows/stage
rm -rf "$stage"
mkdir -p "$stage/typst" "$stage/licenses" "$out"
cp "$exe" "$stage/norvane.exe"
cp "$build/src/node.exe" "$stage/node.exe"
cp "$build/src/typst/driver.js" "$build/src/typst/$addon" "$stage/typst/"
cp "$top/packaging/linux/copyright" "$stage/licenses/norvane.txt"
cp "$npm_typst/@myriaddreamin/typst-ts-node-compiler/LICENSE" "$stage/licenses/typst-ts-node-compiler.txt"

setup=$out/Norvane-Setup-$version.exe
fast=()
[ "${NORVANE_INSTALLER_FAST:-0}" = 1 ] && fast=(-DFAST_COMPRESSION)
makensis -V2 -WX "${fast[@]}" -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" "$top/packaging/windows/norvane.nsi" >&2
echo "$setup"
