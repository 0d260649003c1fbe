"""Checks a client-assertion token against a JSON Web Key Set with two independent JOSE
libraries (jwcrypto and PyJWT). Usage: verify_jwt.py JWKS_FILE TOKEN_FILE AUDIENCE

Prints {"header": ..., "claims": ..., "thumbprint": ...} and exits 0 when the token verifies
under RS384 with the key its "kid" names; exits 1 with the reason otherwise."""
import json
import sys

import jwt as pyjwt
from jwcrypto import jwk, jws


def main():
    jwks_text = open(sys.argv[1]).read()
    token = open(sys.argv[2]).read().strip()
    audience = sys.argv[3]

    keyset = jwk.JWKSet.from_json(jwks_text)
    signed = jws.JWS()
    signed.deserialize(token)
    kid = signed.jose_header.get("kid")
    key = keyset.get_key(kid)
    if key is None:
        raise SystemExit("no key with kid %r" % kid)
    signed.verify(key, alg="RS384")

    # PyJWT checks the signature again and the registered claims (exp, nbf, iat, aud).
    pub = pyjwt.PyJWKSet.from_json(jwks_text)[kid]
    claims = pyjwt.decode(token, key=pub.key, algorithms=["RS384"], audience=audience)

    header_json = json.loads(pyjwt.utils.base64url_decode(token.split(".")[0]))
    print(json.dumps({
        "header": header_json,
        "header_keys": list(header_json.keys()),
        "claims": claims,
        "thumbprint": key.thumbprint(),
        "key_alg": key.get("alg"),
        "key_use": key.get("use"),
    }))


if __name__ == "__main__":
    try:
        main()
    except SystemExit:
        raise
    except Exception as e:  # any verification failure
        print("verify failed: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        sys.exit(1)
