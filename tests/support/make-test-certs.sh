#!/usr/bin/env bash
# Makes the certificates the tests use, with the openssl command line:
#   ca.pem/ca.key            a test CA
#   server.pem/server.key    localhost and 127.0.0.1, signed by the test CA
#   server-combined.pem      certificate chain and key in one file
#   server-enc.key           the server key encrypted with the password "secret"
#   wronghost.pem/.key       signed by the test CA for another host name
#   untrusted-ca.pem/.key    a CA nobody trusts
#   untrusted.pem/.key       localhost and 127.0.0.1, signed by the untrusted CA
set -euo pipefail
out="${1:?usage: make-test-certs.sh DIR}"
mkdir -p "$out"
cd "$out"
if [ -f .done ]; then exit 0; fi

subj() { echo "/CN=$1"; }

make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
    -subj "$(subj "$2")" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_leaf() { # name ca cn san
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$(subj "$3")" 2>/dev/null
  printf "subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n" "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days 3650 -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "Test CA"
make_ca untrusted-ca "Untrusted CA"
make_leaf server ca localhost "DNS:localhost,IP:127.0.0.1"
make_leaf wronghost ca wrong.example "DNS:wrong.example"
make_leaf untrusted untrusted-ca localhost "DNS:localhost,IP:127.0.0.1"
cat server.pem server.key > server-combined.pem
openssl pkey -in server.key -aes256 -passout pass:secret -out server-enc.key 2>/dev/null
chmod 0644 ./*.pem ./*.key
touch .done
