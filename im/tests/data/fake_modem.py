#!/usr/bin/python3
# A GSM modem on a pseudo-terminal for the driver tests: prints the terminal's
# path, then answers AT commands in PDU mode from a script given on the
# command line. Every command it receives (up to its carriage return, or a
# PDU up to its Ctrl-Z) goes as one line to the --log file.
import argparse
import os
import select
import sys
import time
import tty

parser = argparse.ArgumentParser()
parser.add_argument('--log', required=True)
parser.add_argument('--pin', default='READY')        # what AT+CPIN? reports
parser.add_argument('--refuse', action='append', default=[])  # command prefixes answered ERROR
parser.add_argument('--silent', action='store_true')  # never answers
parser.add_argument('--send-error', default='')       # answer to a PDU instead of OK
parser.add_argument('--pdu', action='append', default=[])  # stored messages, listed by AT+CMGL
parser.add_argument('--noise', action='append', default=[])  # more lines in the listing
args = parser.parse_args()

master, slave = os.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
os.close(slave)
log = open(args.log, 'w', buffering=1)


def answer(text):
    if not args.silent:
        os.write(master, text.encode('latin-1'))


def final(ok=True):
    answer('\r\nOK\r\n' if ok else '\r\nERROR\r\n')


def handle(cmd):
    if any(cmd.startswith(r) for r in args.refuse):
        final(False)
    elif cmd == 'AT+CPIN?':
        answer('\r\n+CPIN: %s\r\n' % args.pin)
        final()
    elif cmd.startswith('AT+CMGS='):
        answer('\r\n> ')
        return 'pdu'
    elif cmd == 'AT+CMGL=4':
        for i, pdu in enumerate(args.pdu):
            answer('\r\n+CMGL: %d,0,,%d\r\n%s' % (i + 1, len(pdu) // 2 - 1, pdu))
        for line in args.noise:
            answer('\r\n' + line)
        final()
    elif cmd in ('AT', 'ATE0', 'AT+CMGF=0', 'AT+CSMS=0') or cmd.startswith(
            ('AT+CPIN=', 'AT+CSCA=', 'AT+CPMS=', 'AT+CMGD=', 'AT+X')):
        final()
    elif cmd:
        final(False)
    return 'command'


mode = 'command'
pending = b''
while True:
    try:
        ready, _, _ = select.select([master], [], [], 0.05)
        data = os.read(master, 4096) if ready else b''
    except OSError:  # no side holds the terminal open yet, or any more
        time.sleep(0.05)
        continue
    for byte in data:
        if mode == 'pdu' and byte == 0x1A:
            log.write(pending.decode('latin-1') + '<^Z>\n')
            pending = b''
            if args.send_error:
                answer('\r\n' + args.send_error + '\r\n')
            else:
                answer('\r\n+CMGS: 7\r\n')
                final()
            mode = 'command'
        elif mode == 'command' and byte == 0x0D:
            cmd = pending.decode('latin-1')
            log.write(cmd + '\n')
            pending = b''
            mode = handle(cmd.strip('\x1a'))
        else:
            pending += bytes([byte])
