#!/usr/bin/env bash
# ca.sh DIR [CN]
# A throw-away CA in DIR (ca.key, ca.pem), a server certificate for
# 127.0.0.1/localhost (server.key, server.pem) and a client certificate as
# PEM files (client.key, client.pem). Existing files are kept.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
[[ $# -ge 1 ]] || pki_die "usage: ca.sh DIR [CN]"
dir=$1
cn=${2:-Norvane Test CA}
mkdir -p "$dir"
if [[ ! -f $dir/ca.pem ]]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/ca.key" 2>/dev/null
  chmod 600 "$dir/ca.key"
  openssl req -x509 -new -key "$dir/ca.key" -subj "/C=RO/O=Norvane Test/CN=$cn" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$dir/ca.pem" 2>/dev/null
fi
[[ -f $dir/server.pem ]] || pki_issue "$dir" "$dir/server" "localhost" rsa server
[[ -f $dir/client.pem ]] || pki_issue "$dir" "$dir/client" "Norvane Test Client" rsa client
echo "$dir"
