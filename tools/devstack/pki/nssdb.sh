#!/usr/bin/env bash
# nssdb.sh DIR CADIR [KIND...]
# An NSS database (sql:DIR, empty password) standing in for the user's
# certificate store. KIND is one of
#   rsa    an RSA client certificate with its private key
#   ec     a P-256 client certificate with its private key
#   nokey  a certificate without a private key
#   ca     the CA certificate of CADIR as a trusted CA (not a personal certificate)
# (default: rsa). With NSSDB_PASSWORD set, a new database gets that password,
# so its keys cannot be used without asking. Running it again on DIR adds to
# the database. Prints DIR.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
[[ $# -ge 2 ]] || pki_die "usage: nssdb.sh DIR CADIR [rsa|ec|nokey|ca...]"
dir=$(mkdir -p "$1" && cd "$1" && pwd)
cadir=$2
shift 2
kinds=("$@")
[[ ${#kinds[@]} -gt 0 ]] || kinds=(rsa)
mkdir -p "$dir/work"
pwfile=$dir/work/password
printf '%s\n' "${NSSDB_PASSWORD:-}" >"$pwfile"
chmod 600 "$pwfile"
if [[ ! -f $dir/cert9.db ]]; then
  if [[ -n ${NSSDB_PASSWORD:-} ]]; then
    certutil -N -d "sql:$dir" -f "$pwfile"
  else
    certutil -N -d "sql:$dir" --empty-password
  fi
fi
n=$(find "$dir/work" -name 'c*.pem' | wc -l)
for kind in "${kinds[@]}"; do
  n=$((n + 1))
  base=$dir/work/c$n
  case $kind in
    rsa | ec)
      pki_issue "$cadir" "$base" "Norvane Store $kind $n" "$kind" client
      openssl pkcs12 -export -inkey "$base.key" -in "$base.pem" -name "store-$n" -passout pass: \
        -out "$base.p12" 2>/dev/null
      pk12util -i "$base.p12" -d "sql:$dir" -W "" -k "$pwfile" >/dev/null
      rm -f "$base.key" "$base.p12"
      ;;
    nokey)
      pki_issue "$cadir" "$base" "Norvane Store nokey $n" rsa client
      certutil -A -d "sql:$dir" -n "store-$n" -t ",," -i "$base.pem" -f "$pwfile"
      rm -f "$base.key"
      ;;
    ca)
      cp "$cadir/ca.pem" "$base.pem"
      certutil -A -d "sql:$dir" -n "ca-$n" -t "CT,C,C" -i "$base.pem" -f "$pwfile"
      ;;
    *) pki_die "unknown kind $kind" ;;
  esac
done
echo "$dir"
