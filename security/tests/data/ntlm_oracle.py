# The NTLM version 1 hashes and responses that passlib computes, for the
# passwords of a test: one input line "p" hexpassword, a space and hexchallenge gives the
# output line "lmhash nthash lmresponse ntresponse" (hex). The password bytes
# are taken as Latin-1 for the NT hash, as NTLM clients hash such text.
import binascii
import sys

from passlib.crypto.des import des_encrypt_block
from passlib.hash import lmhash, nthash


def response(hash16, challenge):
    padded = hash16 + b"\0" * 5
    return b"".join(des_encrypt_block(padded[i:i + 7], challenge) for i in (0, 7, 14))


with open(sys.argv[1]) as source:
    for line in source:
        password_hex, challenge_hex = line.split()
        password = binascii.unhexlify(password_hex[1:])
        challenge = binascii.unhexlify(challenge_hex)
        lm = binascii.unhexlify(lmhash.hash(password))
        nt = binascii.unhexlify(nthash.hash(password.decode("latin-1")))
        print(" ".join(binascii.hexlify(v).decode() for v in (lm, nt, response(lm, challenge), response(nt, challenge))))
