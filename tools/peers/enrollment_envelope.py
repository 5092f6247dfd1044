#!/usr/bin/python3
"""The launcher's sealed enrollment record, opened and made by python3-cryptography alone.

    enrollment_envelope.py open KEYSTORE FILE       the plaintext of FILE on standard output
    enrollment_envelope.py seal KEYSTORE FILE       standard input sealed into FILE (mode 0600)
    enrollment_envelope.py new-key KEYSTORE         replaces the store's enrollment key

KEYSTORE is the key store's folder (one 0600 file per item, named by the hexadecimal SHA-256 of
the service's length as 8 big-endian bytes, the service and the account). The envelope is
"VAXOENC1", a 12-byte nonce, then AES-256-GCM ciphertext and tag, with the enrollment label as
associated data.
"""
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SERVICE = b"com.vaxo.ternova.candidate.enrollment"
ACCOUNT = b"enrollment-master-key-v1"
LABEL = b"vaxo.enrollment.state.file.v1"
MAGIC = b"VAXOENC1"


def key_path(store):
    name = hashlib.sha256(struct.pack(">Q", len(SERVICE)) + SERVICE + ACCOUNT).hexdigest()
    return os.path.join(store, name)


def write_private(path, data):
    temp = path + ".new"
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(temp, path)


def main(argv):
    if len(argv) == 4 and argv[1] == "open":
        key = open(key_path(argv[2]), "rb").read()
        envelope = open(argv[3], "rb").read()
        if envelope[:8] != MAGIC:
            sys.exit("not an envelope")
        sys.stdout.buffer.write(AESGCM(key).decrypt(envelope[8:20], envelope[20:], LABEL))
    elif len(argv) == 4 and argv[1] == "seal":
        key = open(key_path(argv[2]), "rb").read()
        nonce = os.urandom(12)
        sealed = AESGCM(key).encrypt(nonce, sys.stdin.buffer.read(), LABEL)
        write_private(argv[3], MAGIC + nonce + sealed)
    elif len(argv) == 3 and argv[1] == "new-key":
        write_private(key_path(argv[2]), AESGCM.generate_key(bit_length=256))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
