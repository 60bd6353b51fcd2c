"""The other side of the identity-token interoperability test: a standard
JWT library (PyJWT with the cryptography package) checks our tokens and signs
tokens for us to check.

  jwt_interop.py verify <public key, base64url> <audience> <token> [<issuer>]
      prints the verified claims as JSON, or exits 1 with the library's error;
      every registered claim there is checked (nbf included), and the issuer
      when one is given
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
    if len(argv) in (5, 6) and argv[1] == "verify":
        key = Ed25519PublicKey.from_public_bytes(raw(argv[2]))
        issuer = argv[5] if len(argv) == 6 else None
        required = ["exp", "iat", "sub", "aud"] + (["iss"] if issuer else [])
        options = {"require": required}
        try:
            claims = jwt.decode(
                argv[4],
                key,
                algorithms=["EdDSA"],
                audience=argv[3],
                issuer=issuer,
                options=options,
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
