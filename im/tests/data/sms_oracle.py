#!/usr/bin/python3
# Second opinion on SMS PDUs for the codec tests, from python3-gammu.
# Output lines are tab-separated; texts are written as the hex of their UTF-8
# bytes (of the raw bytes for 8-bit data) so that no character needs quoting.
#   sms_oracle.py decode HEX...   number, text, class, coding, header hex,
#                                 reference, parts, part number
#   sms_oracle.py encode          DELIVER PDUs of a fixed set: pdu, number,
#                                 text, header hex
#   sms_oracle.py deliver NUMBER HEX...
#                                 one DELIVER PDU per text (UTF-8 bytes as
#                                 hex) from NUMBER: pdu, number, text, header
#   sms_oracle.py split UNICODE HEX...
#                                 the peer's own split of each text (UTF-8
#                                 bytes as hex; UNICODE 1 for UCS-2, 0 for the
#                                 GSM alphabet): one line per text, the parts'
#                                 texts as hex
import datetime
import sys

import gammu


def hex_text(text):
    return (text if isinstance(text, bytes) else text.encode('utf-8')).hex().upper()


def decode(pdus):
    for pdu in pdus:
        sms = gammu.DecodePDU(bytes.fromhex(pdu), True)
        u = sms['UDH']
        print('\t'.join(str(x) for x in (sms['Number'], hex_text(sms['Text']), sms['Class'], sms['Coding'],
                                         u['Text'].hex().upper(), u['ID8bit'], u['AllParts'],
                                         u['PartNumber'])))


def deliver(number, sms):
    sms['Number'] = number
    sms['SMSC'] = {'Location': 0, 'Number': '+4912345678'}
    sms['DateTime'] = datetime.datetime(2024, 2, 29, 23, 59, 58)
    sms['Type'] = 'Deliver'
    pdu = gammu.EncodePDU(sms, 'Deliver').hex().upper()
    print('\t'.join((pdu, number, hex_text(sms['Text']), sms['UDH']['Text'].hex().upper())))


def encode():
    cases = [
        ('+491701234567', 'curly {braces} [x] ~ | \\ ^ and \u20ac', False),
        ('5551234', 'UCS-2: \u00e7a \u041f\u0440\u0438\u0432\u0435\u0442 \u4e2d \U0001F600', True),
        ('Shop24x', 'from an alphanumeric sender', False),
        ('4930123', ''.join(chr(ord('a') + i % 26) for i in range(300)), False),
        ('+4930', '\u00fcber \u0394 long ' * 12, True),
    ]
    for number, text, unicode in cases:
        entry = 'ConcatenatedTextLong' if len(text) > 70 else 'Text'
        for sms in gammu.EncodeSMS({'Unicode': unicode, 'Entries': [{'ID': entry, 'Buffer': text}]}):
            deliver(number, sms)
    sms = gammu.EncodeSMS({'Entries': [{'ID': 'Text', 'Buffer': 'x'}]})[0]
    sms.update({'Coding': '8bit', 'Text': bytes([0, 1, 0x7F, 0x80, 0xFF, 0x1B]), 'Class': 1})
    deliver('+123', sms)


def deliver_texts(number, texts):
    for text in texts:
        text = bytes.fromhex(text).decode('utf-8')
        unicode = any(ord(c) > 0x7F for c in text)
        deliver(number, gammu.EncodeSMS({'Unicode': unicode, 'Entries': [{'ID': 'Text', 'Buffer': text}]})[0])


def split(unicode, texts):
    for text in texts:
        text = bytes.fromhex(text).decode('utf-8')
        entry = 'ConcatenatedTextLong'
        parts = gammu.EncodeSMS({'Unicode': unicode, 'Entries': [{'ID': entry, 'Buffer': text}]})
        print('\t'.join(hex_text(sms['Text']) for sms in parts))


if __name__ == '__main__':
    if sys.argv[1] == 'decode':
        decode(sys.argv[2:])
    elif sys.argv[1] == 'split':
        split(sys.argv[2] == '1', sys.argv[3:])
    elif sys.argv[1] == 'deliver':
        deliver_texts(sys.argv[2], sys.argv[3:])
    else:
        encode()
