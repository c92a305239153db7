#!/usr/bin/python3
# Reads the vCards of an address-book folder with vobject and prints one
# line per card: kind, FN, the first e-mail address, the recorded address-
# book name, then the group's members as "name<address>", sorted by FN.
import sys

import vobject


def value(card, name):
    items = card.contents.get(name, [])
    return items[0].value if items else ""


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    lines = []
    for card in vobject.readComponents(text):
        kind = value(card, "kind") or value(card, "x-kind") or "individual"
        email = value(card, "email")
        members = []
        for m in card.contents.get("member", []) + card.contents.get("x-member", []):
            cn = m.params.get("CN", [""])[0]
            members.append("%s<%s>" % (cn, m.value.replace("mailto:", "", 1)))
        lines.append("|".join([kind, value(card, "fn"), email.lower(), value(card, "x-tarnvek-gal-name"),
                               ",".join(members)]))
    for line in sorted(lines, key=lambda l: l.split("|")[1]):
        print(line)


main()
