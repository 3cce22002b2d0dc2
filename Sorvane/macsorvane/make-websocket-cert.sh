#!/usr/bin/env bash
# Makes a self-signed certificate for localhost and 127.0.0.1 as
# websocket.pem/websocket.key in the given folder, unless both are there.
set -euo pipefail
dir="${1:?usage: make-websocket-cert.sh DIR}"
mkdir -p "$dir"
if [ -s "$dir/websocket.pem" ] && [ -s "$dir/websocket.key" ]; then exit 0; fi
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days 825 \
  -keyout "$dir/websocket.key" -out "$dir/websocket.pem" \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
chmod 0600 "$dir/websocket.key"
chmod 0644 "$dir/websocket.pem"
echo "made a self-signed websocket.pem/websocket.key in $dir"
