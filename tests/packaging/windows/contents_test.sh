#!/usr/bin/env bash
# The installer holds exactly the program's files, and nothing of the tests:
# no Wine shim (bcryptprimitives), no stand-in DLL ("*-test*", "stand-in"),
# no DLL at all (the program and the Typst addon need only Windows' own).
#
#   contents_test.sh SETUP.exe
set -euo pipefail
setup=${1:?usage: contents_test.sh SETUP.exe}
names=$(7z l -slt -ba "$setup" | sed -n 's/^Path = //p' | tr '\\' '/' | sort)
echo "$names"
fail() { echo "FAIL: $*" >&2; exit 1; }

bad=$(grep -i -E 'bcryptprimitives|-test|stand-in|standin|shim|\.dll$' <<<"$names" || true)
[ -z "$bad" ] || fail "test-only files in the installer: $bad"

want=$(sort <<'LIST'
Uninstall.exe
licenses/norvane.txt
licenses/typst-ts-node-compiler.txt
node.exe
norvane.exe
typst/driver.js
typst/typst-ts-node-compiler.win32-x64-msvc.node
LIST
)
diff -u <(echo "$want") <(echo "$names") >&2 || fail "the installer's files are not the program's"
7z l "$setup" | grep -q 'NSIS-3 Unicode 64-bit' || fail "not a 64-bit Unicode NSIS installer"
echo "ok: contents"
