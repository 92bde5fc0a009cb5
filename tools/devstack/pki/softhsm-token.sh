#!/usr/bin/env bash
# softhsm-token.sh DIR CADIR PIN [KIND...]
# A SoftHSM2 token in DIR with its own configuration (DIR/softhsm2.conf; point
# SOFTHSM2_CONF at it). KIND is one of
#   rsa    an RSA key pair and its certificate, issued by the CA in CADIR
#   ec     a P-256 key pair and its certificate
#   nokey  a certificate whose private key is not on the token
# (default: rsa ec nokey). Running it again on DIR adds objects to the token.
# Prints the configuration path.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
[[ $# -ge 3 ]] || pki_die "usage: softhsm-token.sh DIR CADIR PIN [rsa|ec|nokey...]"
dir=$(mkdir -p "$1" && cd "$1" && pwd)
cadir=$2
pin=$3
shift 3
kinds=("$@")
[[ ${#kinds[@]} -gt 0 ]] || kinds=(rsa ec nokey)
module=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
label=${TOKEN_LABEL:-norvane-test}
conf=$dir/softhsm2.conf
export SOFTHSM2_CONF=$conf

mkdir -p "$dir/tokens" "$dir/work"
if [[ ! -f $conf ]]; then
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
    "$dir/tokens" >"$conf"
  softhsm2-util --init-token --free --label "$label" --so-pin "so-$pin" --pin "$pin" >/dev/null
fi

n=$(find "$dir/work" -name 'obj*.pem' | wc -l)
for kind in "${kinds[@]}"; do
  n=$((n + 1))
  id=$(printf '%02x' "$n")
  base=$dir/work/obj$id
  case $kind in
    rsa | ec)
      pki_issue "$cadir" "$base" "Norvane Token $kind $id" "$kind" client
      softhsm2-util --import "$base.key" --token "$label" --label "key$id" --id "$id" --pin "$pin" >/dev/null
      ;;
    nokey)
      pki_issue "$cadir" "$base" "Norvane Token nokey $id" rsa client
      ;;
    *) pki_die "unknown kind $kind" ;;
  esac
  pkcs11-tool --module "$module" --token-label "$label" --login --pin "$pin" \
    --write-object "$base.der" --type cert --id "$id" --label "cert$id" >/dev/null 2>&1 ||
    pki_die "writing certificate $id failed"
  rm -f "$base.key"  # the token holds the only copy
done
echo "$conf"
