#!/usr/bin/env bash
# Makes a throwaway certificate authority and a server certificate for 127.0.0.1/localhost.
# Usage: make-test-ca.sh DIR  ->  DIR/ca.pem, DIR/server.pem, DIR/server-key.pem,
#        and DIR/untrusted-ca.pem, a second CA that signed nothing (for negative tests).
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
days=2

openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=tallyvox test CA" \
  -keyout ca-key.pem -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server-key.pem -out server.csr 2>/dev/null
cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days "$days" \
  -extfile server.ext -out server.pem 2>/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=tallyvox other CA" \
  -keyout untrusted-ca-key.pem -out untrusted-ca.pem 2>/dev/null

rm -f server.csr server.ext ca.srl
chmod 600 ./*-key.pem
