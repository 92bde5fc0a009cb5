#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR
# Makes the .deb from the build, checks it as Debian's tools do, installs it
# into a throw-away root (dpkg -x) and starts the installed program: in serve
# mode (the page and a call answer) and as `convert pdf` (Typst found beside
# the executable). Run as root, the served program runs as the user nobody,
# so that it sees the package's files as a user does: not its own to update.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-package-XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package.
(cd "$work" && cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/norvane_*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb -I "$deb"

# Its dependencies are Debian's runtime packages, never the -dev ones.
depends=$(dpkg-deb -f "$deb" Depends)
for want in libwebkit2gtk-4.1-0 libgtk-3-0 libsqlite3-0 libcurl4 libpcsclite1 libqpdf xdg-utils; do
  [[ $depends == *"$want"* ]] || fail "Depends lacks $want: $depends"
done
[[ $depends != *"-dev"* ]] || fail "Depends names a development package: $depends"

# Debian's checks.
lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$deb" || fail "lintian"

root=$work/root
dpkg -x "$deb" "$root"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/org.norvane.Norvane.metainfo.xml" || fail "appstreamcli"
for f in "$root"/usr/share/applications/*.desktop; do desktop-file-validate "$f" || fail "desktop-file-validate $f"; done
for size in 16 24 32 48 64 128 256 512; do
  [ -f "$root/usr/share/icons/hicolor/${size}x${size}/apps/org.norvane.Norvane.png" ] || fail "icon ${size}"
done
[ -x "$root/usr/lib/norvane/typst" ] || fail "typst is not beside the executable"
[ "$(readlink "$root/usr/bin/norvane")" = "../lib/norvane/norvane" ] || fail "usr/bin/norvane is not the link"
installed_size=$(du -sk "$root/usr" | cut -f1)
echo "installed size: ${installed_size} KiB"

# A user of the installed program: private folders, no display, no session bus.
user=()
if [ "$(id -u)" = 0 ]; then
  user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 755 "$work"
fi
home=$work/home
for d in home config data cache run; do mkdir -p "$home/$d"; done
chmod 700 "$home/run"
[ "$(id -u)" = 0 ] && chown -R 65534:65534 "$home"
env_args=(-i PATH=/usr/bin:/bin HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus"
  NORVANE_DEV_BUILD=0 NORVANE_UPDATE_URL=https://127.0.0.1:9/none)

"${user[@]}" env "${env_args[@]}" "$root/usr/bin/norvane" --version | grep -q '^norvane ' || fail "--version"

"${user[@]}" env "${env_args[@]}" "$root/usr/bin/norvane" --serve --port 0 --serve-info "$home/run/info.json" \
  >"$work/serve.log" 2>&1 &
server=$!
for _ in $(seq 600); do
  [ -s "$home/run/info.json" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/serve.log"; fail "the installed program ended"; }
  sleep 0.1
done
[ -s "$home/run/info.json" ] || { cat "$work/serve.log"; fail "the installed program did not serve"; }
url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$home/run/info.json")
token=$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$home/run/info.json")
origin=${url%/}
origin=$(printf '%s' "$origin" | sed -E 's#^(https?://[^/]+).*#\1#')
# The server answers only its own user's connections.
"${user[@]}" curl -fsS "$origin/?token=$token" | grep -qi '<html' || fail "the page"
call() {
  "${user[@]}" curl -fsS -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"object\":\"$1\",\"method\":\"$2\",\"args\":[]}" "$origin/api/call"
}
info=$(call UpdateService GetUpdateInfo) || fail "GetUpdateInfo"
echo "update info: $info"
if [ "$(id -u)" = 0 ]; then
  [[ $info == *'"package_managed":true'* ]] || fail "an installed package must leave updates to the package manager"
  applied=$(call UpdateService ApplyUpdate || true)
  [[ $applied == *"updates come from the package manager"* ]] || fail "ApplyUpdate in a package: $applied"
fi
kill "$server"
wait "$server" 2>/dev/null || true
server=

# Typst beside the installed executable renders an invoice.
mkdir -p "$home/invoices"
cp "$src/tests/e2e/fixtures/efactura/ubl-tc434-example1.xml" "$home/invoices/"
[ "$(id -u)" = 0 ] && chown -R 65534:65534 "$home/invoices"
"${user[@]}" env "${env_args[@]}" "$root/usr/bin/norvane" convert pdf "$home/invoices/ubl-tc434-example1.xml" \
  >"$work/convert.log" 2>&1 || { cat "$work/convert.log"; fail "convert pdf with the installed typst"; }
pdf=$(find "$home/invoices" -name '*.pdf' | head -1)
[ -n "$pdf" ] && head -c 5 "$pdf" | grep -q '%PDF-' || { cat "$work/convert.log"; fail "no PDF rendered"; }
echo "ok"
