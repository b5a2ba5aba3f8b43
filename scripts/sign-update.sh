#!/usr/bin/env bash
# Signs a self-update archive for the file name the workstations ask for.
#
#   scripts/sign-update.sh <private-key.pem> <archive> [file name]
#
# Writes <archive>.sig: the detached signature the program fetches from the
# archive's address + ".sig". What is signed is the file name (by default the
# archive's own name, e.g. "update.5.25.tavo-win.z"), a line feed, then the
# archive's bytes: a workstation at 5.24 asks for "update.5.25.tavo-win.z" and
# takes only an archive signed for that name, so an older archive cannot be
# served in place of a newer one. Publish the archive under the name it was
# signed for.
#
# The key is the private half of update_public.pem: Ed25519 (a 64-byte
# signature) or RSA of 2048 bits or more (RSA-PSS with SHA-256).
#   openssl genpkey -algorithm ed25519 -out update_private.pem
#   openssl pkey -in update_private.pem -pubout -out update_public.pem
set -euo pipefail

if [[ $# -lt 2 || $# -gt 3 ]]; then
    echo "usage: $0 <private-key.pem> <archive> [file name]" >&2
    exit 2
fi
key=$1
archive=$2
name=${3:-$(basename -- "$archive")}
if [[ -z "$name" || "$name" == */* || "$name" == *$'\n'* ]]; then
    echo "$0: the file name must be a bare name, as in the address" >&2
    exit 2
fi
[[ -r "$key" ]] || { echo "$0: cannot read the key $key" >&2; exit 1; }
[[ -r "$archive" ]] || { echo "$0: cannot read the archive $archive" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
content="$work/content"
{ printf '%s\n' "$name"; cat -- "$archive"; } > "$content"

if openssl pkey -in "$key" -noout -text 2>/dev/null | head -n 1 | grep -qi 'ED25519'; then
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$content" -out "$work/sig"
else
    openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest \
        -sign "$key" -out "$work/sig" "$content"
fi
mv -- "$work/sig" "$archive.sig"
echo "signed $archive for \"$name\": $archive.sig"
