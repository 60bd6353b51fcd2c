"""The other side of the identity-token interoperability test: a standard
JWT library (PyJWT with the cryptography package) checks our tokens and signs
tokens for us to check.

  jwt_interop.py verify <public key, base64url> <audience> <token>
      prints the verified claims as JSON, or exits 1 with the library's error
  jwt_interop.py sign <private seed, base64url> <claims as JSON>
      prints an EdDSA token of those claims
"""

import base64
import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey,
    Ed25519PublicKey,
)


def raw(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main(argv):
    if len(argv) == 5 and argv[1] == "verify":
        key = Ed25519PublicKey.from_public_bytes(raw(argv[2]))
        # Our identity tokens carry "nbf": null, which this library's nbf test
        # can't take (it calls int() on it); the C++ side checks that claim.
        options = {"require": ["exp", "iat", "sub", "aud"], "verify_nbf": False}
        try:
            claims = jwt.decode(
                argv[4], key, algorithms=["EdDSA"], audience=argv[3], options=options
            )
        except jwt.PyJWTError as fault:
            print(type(fault).__name__, fault, file=sys.stderr)
            return 1
        header = jwt.get_unverified_header(argv[4])
        print(json.dumps({"header": header, "claims": claims}))
        return 0
    if len(argv) == 4 and argv[1] == "sign":
        key = Ed25519PrivateKey.from_private_bytes(raw(argv[2]))
        print(jwt.encode(json.loads(argv[3]), key, algorithm="EdDSA"))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
