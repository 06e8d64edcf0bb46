#!/bin/sh
# Development certificates for the two TLS contexts, made only when missing:
# server.cer/server.key signed by ca.crt (default context) and
# server2.cer/server2.key signed by ca2.crt (context for clients naming a server).
# The keys are encrypted with the passwords the shipped settings name.
# Usage: make-dev-certs.sh DIR [PASSWORD PASSWORD2]
set -eu
dir=$1
pw1=${2:-860271}
pw2=${3:-vqzk}
mkdir -p "$dir"

make_pair() {  # suffix cn password
    sfx=$1; cn=$2; pw=$3
    [ -f "$dir/server$sfx.cer" ] && [ -f "$dir/server$sfx.key" ] && [ -f "$dir/ca$sfx.crt" ] && return 0
    # Part of a set is someone's own certificate or key: never written over.
    if [ -e "$dir/server$sfx.cer" ] || [ -e "$dir/server$sfx.key" ] || [ -e "$dir/ca$sfx.crt" ]; then
        echo "make-dev-certs.sh: $dir has only part of server$sfx.cer, server$sfx.key, ca$sfx.crt; made none of them" >&2
        return 0
    fi
    tmp=$(mktemp -d)
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=ravenhost dev CA$sfx" \
        -keyout "$tmp/ca.key" -out "$dir/ca$sfx.crt" 2>/dev/null
    openssl req -newkey rsa:2048 -passout "pass:$pw" -subj "/CN=$cn" \
        -keyout "$dir/server$sfx.key" -out "$tmp/server.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s,DNS:localhost,IP:127.0.0.1\n' "$cn" > "$tmp/ext"
    openssl x509 -req -in "$tmp/server.csr" -CA "$dir/ca$sfx.crt" -CAkey "$tmp/ca.key" -CAcreateserial -CAserial "$tmp/ca.srl" \
        -days 3650 -extfile "$tmp/ext" -out "$dir/server$sfx.cer" 2>/dev/null
    rm -rf "$tmp"
}

make_pair "" "ravenhost-default" "$pw1"
make_pair "2" "ravenhost-server2" "$pw2"
