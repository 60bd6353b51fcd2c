"""The other side of the ID token interoperability test: a standard JWT
library (PyJWT with the cryptography package) checks the RS256 tokens our
tests make, and makes RS256 tokens for our verifier.

  rs256_interop.py verify <JWK as JSON> <audience> <issuer> <token>
      prints {"header", "claims"} of the verified token, or exits 1 with the
      library's error; exp, iss, aud and sub are required
  rs256_interop.py sign <claims as JSON> <kid>
      makes a new 2048-bit RSA key and prints {"jwk": its public JWK with
      the kid, "token": an RS256 token of the claims under that kid}
"""

import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.algorithms import RSAAlgorithm


def main(argv):
    if len(argv) == 6 and argv[1] == "verify":
        key = RSAAlgorithm.from_jwk(argv[2])
        try:
            claims = jwt.decode(
                argv[5],
                key,
                algorithms=["RS256"],
                audience=argv[3],
                issuer=argv[4],
                options={"require": ["exp", "iss", "aud", "sub"]},
            )
        except jwt.PyJWTError as fault:
            print(type(fault).__name__, fault, file=sys.stderr)
            return 1
        header = jwt.get_unverified_header(argv[5])
        print(json.dumps({"header": header, "claims": claims}))
        return 0
    if len(argv) == 4 and argv[1] == "sign":
        private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        jwk = json.loads(RSAAlgorithm.to_jwk(private.public_key()))
        jwk["kid"] = argv[3]
        token = jwt.encode(
            json.loads(argv[2]), private, algorithm="RS256", headers={"kid": argv[3]}
        )
        print(json.dumps({"jwk": jwk, "token": token}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
