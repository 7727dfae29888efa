#!/usr/bin/python3
"""Checks our data-folder files with an independent implementation (python3-cryptography).

  crosscheck.py identity KEYFILE
      Recomputes the key pair and identifier from the seed and compares the comment lines.
  crosscheck.py open SECRETS KEYFILE FOLDERTEXT
      Decrypts a saved-password file and prints its plaintext.
  crosscheck.py seal SECRETS KEYFILE FOLDERTEXT PLAINTEXTFILE
      Writes a saved-password file holding the given plaintext.

Exits 77 when the cryptography module is missing, so the caller can skip.
"""
import hashlib
import os
import sys

try:
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    from cryptography.hazmat.primitives import serialization
except ImportError:
    sys.exit(77)


def seed_of(key_file):
    seed = None
    with open(key_file, encoding="utf-8") as f:
        for line in f:
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[0] == "seed":
                seed = bytes.fromhex(parts[1].strip())
    assert seed is not None and len(seed) == 32, "no seed"
    return seed


def store_key(seed):
    purpose = b"Tavrik saved passwords v1"
    return hashlib.sha256(b"Tavrik derived secret v1" + len(purpose).to_bytes(4, "big") + purpose + seed).digest()


def identity(key_file):
    seed = seed_of(key_file)
    secret = hashlib.sha256(b"Tavrik static x25519 v1" + seed).digest()
    public = X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    device = hashlib.sha256(b"Tavrik device identifier v1" + public).digest()
    hexed = device.hex()
    fingerprint = " ".join(hexed[i:i + 4] for i in range(0, 64, 4))
    number = "%012d" % (int.from_bytes(device[:8], "big") % 10**12)
    short = " ".join(number[i:i + 4] for i in range(0, 12, 4))
    lines = open(key_file, encoding="utf-8").read().split("\n")
    want = {9: "# Device identifier: " + short, 10: "# Fingerprint:       " + fingerprint}
    for index, text in want.items():
        if lines[index] != text:
            print("line %d is %r, expected %r" % (index + 1, lines[index], text))
            return 1
    print(fingerprint)
    return 0


def open_file(path, key_file, folder):
    data = open(path, "rb").read()
    assert data[:4] == b"TVS1", "bad magic"
    plain = ChaCha20Poly1305(store_key(seed_of(key_file))).decrypt(data[4:16], data[16:], folder.encode())
    sys.stdout.buffer.write(plain)
    return 0


def seal(path, key_file, folder, plain_file):
    nonce = os.urandom(12)
    plain = open(plain_file, "rb").read()
    sealed = ChaCha20Poly1305(store_key(seed_of(key_file))).encrypt(nonce, plain, folder.encode())
    with open(path, "wb") as f:
        f.write(b"TVS1" + nonce + sealed)
    return 0


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    sys.exit({"identity": identity, "open": open_file, "seal": seal}[command](*args))
