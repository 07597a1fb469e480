#!/bin/bash
# Signs Windows files (Authenticode, SHA-256) with the studio's certificate, through
# osslsigncode:
#   release/sign.sh OUT_DIR FILE...      signed copies in OUT_DIR (OUT_DIR may be FILE's own)
# The certificate, named by variables:
#   SIGN_PKCS12          a PKCS#12 file (.p12, .pfx) with the key and its chain, or
#   SIGN_CERT, SIGN_KEY  a PEM pair: the certificate (and chain) and its private key
#   SIGN_PASSWORD_FILE   a file whose first line is the key's password, or
#   SIGN_PASSWORD        the password itself, from the environment (never an argument:
#                        arguments show in the process list)
#   SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp server (optional): the signature then
#                        outlives the certificate
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,14s/^# \{0,1\}//p' "$0" >&2; exit 2; }
out=$1
shift

credentials=()
if [ -n "${SIGN_PKCS12:-}" ]; then
  credentials=(-pkcs12 "$SIGN_PKCS12")
elif [ -n "${SIGN_CERT:-}" ] && [ -n "${SIGN_KEY:-}" ]; then
  credentials=(-certs "$SIGN_CERT" -key "$SIGN_KEY")
else
  echo "sign: name the certificate: SIGN_PKCS12, or SIGN_CERT and SIGN_KEY" >&2
  exit 2
fi
# osslsigncode reads the password from a file: the named one, or a pipe that the shell
# fills (printf is a builtin: no process carries the password in its arguments).
password=()
if [ -n "${SIGN_PASSWORD_FILE:-}" ]; then
  password=(-readpass "$SIGN_PASSWORD_FILE")
elif [ -n "${SIGN_PASSWORD+set}" ]; then
  password=(-readpass /dev/fd/3)
fi
timestamp=()
[ -z "${SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$SIGN_TIMESTAMP_URL")

mkdir -p "$out"
# Each file is signed beside its place and then moved there: a failed signing leaves
# nothing behind, and a file may be signed in place.
partial=$(mktemp -d "$out/.signing.XXXXXX")
trap 'rm -rf "$partial"' EXIT
for file in "$@"; do
  name=$(basename "$file")
  if ! osslsigncode sign "${credentials[@]}" "${password[@]}" "${timestamp[@]}" -h sha256 \
      -in "$file" -out "$partial/$name" >/dev/null 3< <(printf '%s\n' "${SIGN_PASSWORD:-}"); then
    echo "sign: could not sign $file" >&2
    exit 1
  fi
  mv "$partial/$name" "$out/$name"
  echo "signed $out/$name"
done
