#!/usr/bin/python3
"""Mints test tokens of an outside signer with PyJWT and cryptography.

mint.py ALG KEYFILE PAYLOAD [HEADER]
mint.py --serve           reads [ALG, KEYFILE, PAYLOAD, HEADER or null] as one JSON line each from standard
                          input and answers each with one token line
  ALG      RS256, RS384, RS512, ES256 (KEYFILE: private key PEM) or HS256 (KEYFILE: the secret, any bytes)
  PAYLOAD  JSON text; a payload that is no object is signed as it stands
  HEADER   extra header members as a JSON object
"""
import base64
import hashlib
import hmac
import json
import sys

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def main() -> None:
    if sys.argv[1] == "--serve":
        for line in sys.stdin:
            alg, keyfile, payload_text, header = json.loads(line)
            mint(alg, keyfile, payload_text, header or {})
            sys.stdout.flush()
    else:
        mint(sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4]) if len(sys.argv) > 4 else {})


def mint(alg: str, keyfile: str, payload_text: str, extra: dict) -> None:
    key = open(keyfile, "rb").read()
    payload = json.loads(payload_text)
    if alg == "HS256":
        # PyJWT refuses a PEM text as HMAC secret, which is exactly the forgery to test.
        header = {"alg": "HS256", "typ": "JWT", **extra}
        signing_input = b64(json.dumps(header).encode()) + "." + b64(payload_text.encode())
        sig = hmac.new(key, signing_input.encode(), hashlib.sha256).digest()
        print(signing_input + "." + b64(sig))
    elif isinstance(payload, dict):
        print(jwt.encode(payload, key, algorithm=alg, headers=extra or None))
    else:
        header = {"alg": alg, "typ": "JWT", **extra}
        signing_input = b64(json.dumps(header).encode()) + "." + b64(payload_text.encode())
        private = serialization.load_pem_private_key(key, password=None)
        digest = {"RS256": hashes.SHA256(), "RS384": hashes.SHA384(), "RS512": hashes.SHA512()}[alg]
        sig = private.sign(signing_input.encode(), padding.PKCS1v15(), digest)
        print(signing_input + "." + b64(sig))


if __name__ == "__main__":
    main()
