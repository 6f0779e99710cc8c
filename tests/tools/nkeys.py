#!/usr/bin/python3
"""NKeys and JWTs for the tests' nats-servers, made from first principles.

An NKey is an ed25519 key written in base32 (no padding): a prefix byte naming its kind, the
32-byte key, and a CRC-16 (XMODEM) of both, little-endian. A seed carries the seed prefix and
the kind packed into two bytes, then the 32-byte private seed. A JWT is header.claims.signature
in base64url, signed by the issuer's NKey with ed25519.

  nkeys.py user DIR       DIR/user.nk (seed) and DIR/user.pub (public key)
  nkeys.py operator DIR   DIR/operator.conf (operator JWT, memory resolver with the account
                          preloaded), DIR/user.creds (a user of that account), DIR/stranger.creds
                          (a user of an account the server does not know)
"""

import base64
import hashlib
import json
import os
import sys
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

PREFIX_SEED = 18 << 3
PREFIX = {"operator": 14 << 3, "account": 0, "user": 20 << 3}


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def b32(data):
    return base64.b32encode(data).decode().rstrip("=")


def with_crc(raw):
    return raw + crc16(raw).to_bytes(2, "little")


class NKey:
    def __init__(self, kind):
        self.kind = kind
        self.key = Ed25519PrivateKey.generate()
        seed = self.key.private_bytes(serialization.Encoding.Raw,
                                      serialization.PrivateFormat.Raw,
                                      serialization.NoEncryption())
        pub = self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                 serialization.PublicFormat.Raw)
        p = PREFIX[kind]
        head = bytes([PREFIX_SEED | (p >> 5), (p & 31) << 3])
        self.seed = b32(with_crc(head + seed))
        self.public = b32(with_crc(bytes([p]) + pub))


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def jwt(issuer, subject, name, nats):
    claims = {"iat": int(time.time()), "iss": issuer.public, "name": name,
              "sub": subject.public, "nats": nats}
    claims["jti"] = b32(hashlib.sha256(json.dumps(claims, sort_keys=True).encode()).digest())
    head = b64url(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}).encode())
    body = b64url(json.dumps(claims).encode())
    signature = issuer.key.sign((head + "." + body).encode())
    return head + "." + body + "." + b64url(signature)


UNLIMITED = {"subs": -1, "data": -1, "payload": -1}


def account_jwt(operator, account):
    limits = dict(UNLIMITED, imports=-1, exports=-1, wildcards=True, conn=-1, leaf=-1)
    return jwt(operator, account, "em-account",
               {"limits": limits, "default_permissions": {"pub": {}, "sub": {}},
                "type": "account", "version": 2})


def user_jwt(account, user):
    return jwt(account, user, "em-user",
               dict(UNLIMITED, pub={}, sub={}, type="user", version=2))


def creds(token, user):
    return ("-----BEGIN NATS USER JWT-----\n%s\n------END NATS USER JWT------\n\n"
            "************************* IMPORTANT *************************\n"
            "NKEY Seed printed below can be used to sign and prove identity.\n"
            "NKEYs are sensitive and should be treated as secrets.\n\n"
            "-----BEGIN USER NKEY SEED-----\n%s\n------END USER NKEY SEED------\n\n"
            "*************************************************************\n"
            % (token, user.seed))


def write(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def main():
    what, out = sys.argv[1], sys.argv[2]
    if what == "user":
        user = NKey("user")
        write(os.path.join(out, "user.nk"), user.seed + "\n")
        write(os.path.join(out, "user.pub"), user.public + "\n")
    elif what == "operator":
        operator, account, user = NKey("operator"), NKey("account"), NKey("user")
        op = jwt(operator, operator, "em-operator", {"type": "operator", "version": 2})
        write(os.path.join(out, "operator.conf"),
              "operator: %s\nresolver: MEMORY\nresolver_preload: {\n  %s: %s\n}\n"
              % (op, account.public, account_jwt(operator, account)))
        write(os.path.join(out, "user.creds"), creds(user_jwt(account, user), user))
        stranger, other = NKey("account"), NKey("user")
        write(os.path.join(out, "stranger.creds"), creds(user_jwt(stranger, other), other))
    else:
        sys.exit("usage: nkeys.py user|operator DIR")


if __name__ == "__main__":
    main()
