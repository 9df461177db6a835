#!/usr/bin/env bash
# make_test_ca.sh <dir>: a test CA and a server certificate for localhost and
# 127.0.0.1 in <dir> (ca.pem, server.pem, server.key). Reused when present.
set -euo pipefail
dir=${1:?usage: make_test_ca.sh <dir>}
mkdir -p "$dir"
cd "$dir"
# Tests started together share the default folder: without the lock a second
# run made a new CA over the first one's while its server already used the
# old certificate, and the clients refused that server's certificate.
exec 9> .lock
flock 9
[ -f ca.pem ] && [ -f server.pem ] && [ -f server.key ] && exit 0
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Tandrel Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
  -extfile ext.cnf 2>/dev/null
rm -f server.csr ext.cnf ca.srl
chmod 0644 ca.pem server.pem server.key
