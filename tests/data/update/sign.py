"""Signs update metadata as the release publisher does, with PyNaCl.

usage: sign.py SEED_HEX < metadata   ->  the Base64 of the detached signature
over "Quendrix update metadata v1\\n" followed by the metadata bytes.
"""
import base64
import sys

import nacl.signing

key = nacl.signing.SigningKey(bytes.fromhex(sys.argv[1]))
message = b"Quendrix update metadata v1\n" + sys.stdin.buffer.read()
print(base64.b64encode(key.sign(message).signature).decode(), end="")
