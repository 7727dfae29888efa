#!/usr/bin/python3
"""A secure-transport peer written with an independent Noise implementation (dissononce).

Usage: noise_peer.py initiator PORT SECRET_HEX WORDS
       noise_peer.py responder 0    SECRET_HEX WORDS   (listens on 127.0.0.1, prints "PORT n" first)

It speaks the opening bytes, the 2-byte framed XX handshake with the fixed prologue, then reads
two records and sends two records back (the plaintexts reversed), and prints one JSON line with
the handshake hash, the peer's static key, the comparison words and what it received.
"""

import hashlib
import json
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

OPENING = b"TVRIKSEC\x01"
PROLOGUE = OPENING + b"Noise_XX_25519_ChaChaPoly_SHA256"
SAS_LABEL = b"Tavrik short authentication string v1"


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("peer closed")
        out += chunk
    return out


def read_frame(sock):
    (length,) = struct.unpack(">H", read_exact(sock, 2))
    return read_exact(sock, length)


def main():
    role, port, secret_hex, words = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].split()
    initiator = role == "initiator"

    if initiator:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        listener.settimeout(10)
        sock, _ = listener.accept()
        sock.settimeout(10)

    dh = X25519DH()
    static = dh.generate_keypair(PrivateKey(bytes.fromhex(secret_hex)))
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    hs.initialize(XXHandshakePattern(), initiator, PROLOGUE, s=static)

    sock.sendall(OPENING)
    if read_exact(sock, 9) != OPENING:
        raise ValueError("foreign opening bytes")

    ciphers = None
    for turn in range(3):
        my_turn = (turn % 2 == 0) == initiator
        if my_turn:
            buf = bytearray()
            ciphers = hs.write_message(b"", buf)
            sock.sendall(struct.pack(">H", len(buf)) + bytes(buf))
        else:
            payload = bytearray()
            ciphers = hs.read_message(read_frame(sock), payload)
    send_cipher, recv_cipher = ciphers if initiator else (ciphers[1], ciphers[0])
    handshake_hash = hs.symmetricstate.get_handshake_hash()

    received = []
    for _ in range(2):
        received.append(recv_cipher.decrypt_with_ad(b"", read_frame(sock)))
    for plaintext in received:
        record = send_cipher.encrypt_with_ad(b"", plaintext[::-1])
        sock.sendall(struct.pack(">H", len(record)) + record)
    sock.shutdown(socket.SHUT_WR)
    # Wait for our peer to finish reading and close.
    while sock.recv(4096):
        pass

    digest = hashlib.sha256(SAS_LABEL + handshake_hash).digest()
    print(json.dumps({
        "hash": handshake_hash.hex(),
        "peer_static": hs.rs.data.hex(),
        "words": " ".join(words[b] for b in digest[:6]),
        "received": [r.hex() for r in received],
    }), flush=True)


if __name__ == "__main__":
    main()
