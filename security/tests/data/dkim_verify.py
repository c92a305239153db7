# Verifies every DKIM-Signature of a message file with dkimpy. The file is
# dot-stuffed as the queue holds it; the message that goes out is what this
# reads. The key of each selector comes from the arguments
# ("selector=base64 of the public key's DER"), answered in place of DNS.
# Prints "ok" and the number of signatures, or why one failed.
import re
import sys

import dkim

keys = dict(arg.split("=", 1) for arg in sys.argv[2:])


def txt(name, timeout=5):
    selector = name.decode().split(".", 1)[0]
    return ("v=DKIM1; k=rsa; p=" + keys[selector]).encode() if selector in keys else None


with open(sys.argv[1], "rb") as source:
    lines = source.read().split(b"\r\n")
message = b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)
count = len(re.findall(rb"^DKIM-Signature:", message, re.M | re.I))
if count == 0:
    print("no signature")
    sys.exit(1)
verifier = dkim.DKIM(message, minkey=1024)
for idx in range(count):
    if not verifier.verify(idx=idx, dnsfunc=txt):
        print("signature %d fails" % idx)
        sys.exit(1)
print("ok %d" % count)
