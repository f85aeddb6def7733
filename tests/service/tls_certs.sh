#!/bin/sh
# Certificates for the TLS tests, made in FOLDER with openssl as the README shows a lab makes
# them: a CA (ca.pem), the rig's server certificate for localhost and 127.0.0.1
# (server.pem/.key), clients of the CA (bench-7, bench-8, one for each front end: panel, ctl,
# py; revoked, expired), a client of another CA (stranger), and the CA's revocation list
# (crl.pem) naming "revoked".
#   tls_certs.sh FOLDER            make everything
#   tls_certs.sh FOLDER revoke N   revoke client N too and write crl.pem anew
set -eu
folder=$1
cd "$folder"

ca() {  # ca NAME: a CA in NAME/ with its database
    mkdir -p "$1"
    : > "$1/index.txt"
    echo 1000 > "$1/serial"
    cat > "$1/ca.cnf" <<CNF
[ca]
default_ca = lab
[lab]
dir = $folder/$1
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = \$dir/ca.pem
private_key = \$dir/ca.key
default_md = sha256
default_days = 365
default_crl_days = 365
policy = anything
unique_subject = no
copy_extensions = copy
[anything]
commonName = supplied
[client]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = clientAuth
[server]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
CNF
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
        -subj "/CN=$2" -keyout "$1/ca.key" -out "$1/ca.pem" 2>/dev/null
}

issue() {  # issue CA NAME EXTENSIONS [STARTDATE ENDDATE]
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
        -keyout "$2.key" -out "$2.csr" 2>/dev/null
    if [ $# -ge 5 ]; then dates="-startdate $4 -enddate $5"; else dates=""; fi
    # shellcheck disable=SC2086
    openssl ca -batch -config "$1/ca.cnf" -extensions "$3" $dates -in "$2.csr" \
        -out "$2.pem" 2>/dev/null
    rm -f "$2.csr"
}

crl() {
    openssl ca -config lab/ca.cnf -gencrl -out crl.pem 2>/dev/null
}

if [ "${2:-}" = revoke ]; then
    openssl ca -config lab/ca.cnf -revoke "$3.pem" 2>/dev/null
    crl
    exit 0
fi

ca lab "VMX lab CA"
ca other "Some other CA"
cp lab/ca.pem ca.pem
issue lab server server
for name in bench-7 bench-8 panel ctl py revoked; do issue lab "$name" client; done
issue lab expired client 20200101000000Z 20200102000000Z
issue other stranger client
openssl ca -config lab/ca.cnf -revoke revoked.pem 2>/dev/null
crl
