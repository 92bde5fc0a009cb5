# Helpers shared by the PKI scripts (sourced, not run).
set -euo pipefail

pki_die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# pki_issue CADIR OUTBASE CN rsa|ec client|server
# Writes OUTBASE.key (PKCS#8 PEM), OUTBASE.pem and OUTBASE.der, signed by the CA in CADIR.
pki_issue() {
  local cadir=$1 out=$2 cn=$3 kind=$4 usage=$5
  [[ -f $cadir/ca.key && -f $cadir/ca.pem ]] || pki_die "no CA in $cadir (run ca.sh first)"
  case $kind in
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$out.key" 2>/dev/null ;;
    ec) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out.key" 2>/dev/null ;;
    *) pki_die "unknown key kind $kind" ;;
  esac
  chmod 600 "$out.key"
  local ext
  ext=$(mktemp)
  if [[ $usage == server ]]; then
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$ext"
  else
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' >"$ext"
  fi
  openssl req -new -key "$out.key" -subj "/C=RO/O=Norvane Test/CN=$cn" -out "$out.csr" 2>/dev/null
  openssl x509 -req -in "$out.csr" -CA "$cadir/ca.pem" -CAkey "$cadir/ca.key" -CAcreateserial \
    -days 3650 -sha256 -extfile "$ext" -out "$out.pem" 2>/dev/null
  openssl x509 -in "$out.pem" -outform DER -out "$out.der"
  rm -f "$out.csr" "$ext"
}
