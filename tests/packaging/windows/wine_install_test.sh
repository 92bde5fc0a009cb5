#!/usr/bin/env bash
# The installer under Wine, in a prefix of its own: a silent per-user install
# puts the files in %LOCALAPPDATA%\Programs\Norvane, a Start-menu entry and
# an uninstaller registered under HKCU; the installed Typst answers; the
# silent uninstall removes all of that and leaves the user's data and other
# session start entries alone.
#
#   wine_install_test.sh SETUP.exe VERSION
set -euo pipefail
setup=$(realpath "${1:?usage: wine_install_test.sh SETUP.exe VERSION}")
version=${2:?}
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-installer.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { "$wineserver" -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$wine" wineboot --init >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1
"$wineserver" -w
user=$(ls "$WINEPREFIX/drive_c/users" | grep -v -x Public | head -1)
home=$WINEPREFIX/drive_c/users/$user
dir=$home/AppData/Local/Programs/Norvane
link=$home/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/Norvane.lnk
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvane'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
reg_value() { "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v v="$2" '$1 == v {sub(/^ +/, ""); sub(/^[^ ]+ +[^ ]+ +/, ""); print}'; }

# What the program and the user leave behind: data, a session start entry,
# and another program's entry.
mkdir -p "$home/AppData/Roaming/norvane"
echo '{}' >"$home/AppData/Roaming/norvane/config.json"
"$wine" reg add "$run_key" /v Norvane /t REG_SZ /d 'C:\x\norvane.exe' /f >/dev/null 2>&1
"$wine" reg add "$run_key" /v Other /t REG_SZ /d 'C:\other.exe' /f >/dev/null 2>&1

cp "$setup" "$work/setup.exe"
"$wine" "$work/setup.exe" /S
"$wineserver" -w
for f in norvane.exe node.exe typst/driver.js typst/typst-ts-node-compiler.win32-x64-msvc.node Uninstall.exe \
         licenses/norvane.txt; do
  [ -f "$dir/$f" ] || fail "$f was not installed in $dir"
done
[ -f "$link" ] || fail "no Start-menu entry"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "uninstaller not registered for $version"
[[ $(reg_value "$uninstall_key" UninstallString) == *'AppData\Local\Programs\Norvane\Uninstall.exe"' ]] \
  || fail "UninstallString is '$(reg_value "$uninstall_key" UninstallString)'"
echo "ok: installed"

# The installed Typst answers as the renderer asks it.
typst=$("$wine" "$dir/node.exe" "$dir/typst/driver.js" --version 2>&1)
[[ $typst == "typst 0.14."* ]] || fail "the installed Typst answered '$typst'"
"$wine" "$dir/norvane.exe" --version >/dev/null 2>&1 || true
echo "ok: $typst"

# Uninstall as Windows would, from the registered command.
uninstaller=$(reg_value "$uninstall_key" QuietUninstallString)
[[ $uninstaller == *'Uninstall.exe" /S' ]] || fail "QuietUninstallString is '$uninstaller'"
"$wine" "$dir/Uninstall.exe" /S
"$wineserver" -w
[ ! -e "$dir" ] || fail "left behind: $(cd "$dir" && find . -mindepth 1 | tr '\n' ' ')"
[ ! -e "$link" ] || fail "the Start-menu entry is still there"
"$wine" reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstaller is still registered"
[ -z "$(reg_value "$run_key" Norvane)" ] || fail "the session start entry is still there"
[ "$(reg_value "$run_key" Other)" = 'C:\other.exe' ] || fail "another program's start entry was touched"
[ -f "$home/AppData/Roaming/norvane/config.json" ] || fail "the user's data was removed"
echo "ok: uninstalled"
