#!/usr/bin/env python3
"""The Python side of bench/oidc_bench.cpp: PyJWT (Debian's python3-jwt,
through python3-cryptography) decoding one RS256 ID token again and again.

  oidc_verify.py JWK AUDIENCE ISSUER NONCE TOKEN ROUNDS

The key is read from its JWK once, before the clock starts (a provider's
keys are cached); each round decodes the token whole: signature, exp, iss
and aud (required), and the nonce compared as the C++ side compares it. It
prints the seconds per decode, after a warm-up of 100 decodes.
"""

import sys
import time

import jwt
from jwt.algorithms import RSAAlgorithm


def decode(token, key, audience, issuer, nonce):
    claims = jwt.decode(
        token,
        key,
        algorithms=["RS256"],
        audience=audience,
        issuer=issuer,
        options={"require": ["exp", "iss", "aud", "sub"]},
    )
    if claims.get("nonce") != nonce:
        raise ValueError("another sign-in's token")
    return claims


def main(argv):
    if len(argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    jwk, audience, issuer, nonce, token, rounds = argv[1:]
    key = RSAAlgorithm.from_jwk(jwk)
    for _ in range(100):
        decode(token, key, audience, issuer, nonce)
    n = int(rounds)
    start = time.perf_counter()
    for _ in range(n):
        decode(token, key, audience, issuer, nonce)
    print("%.9f" % ((time.perf_counter() - start) / n))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
