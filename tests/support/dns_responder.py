#!/usr/bin/python3
"""A scripted DNS responder for tests: answers A and AAAA questions over UDP
on 127.0.0.1:53 from a JSON script that it reads again for every question:

  {"a.test": {"A": ["10.0.0.1"], "AAAA": ["fd00::1"], "ttl": 30},
   "gone.test": "NXDOMAIN"}

A listed name without records of the asked type answers NOERROR with no
records (no data); a name not listed answers NXDOMAIN. Creates READY_FILE
once it listens. Usage: dns_responder.py SCRIPT READY_FILE"""
import ctypes
import json
import signal
import socket
import struct
import sys

A, AAAA = 1, 28


def question(packet):
    labels, at = [], 12
    while packet[at] != 0:
        n = packet[at]
        labels.append(packet[at + 1:at + 1 + n].decode("ascii", "replace").lower())
        at += 1 + n
    qtype, qclass = struct.unpack("!HH", packet[at + 1:at + 5])
    return ".".join(labels), qtype, packet[12:at + 5]


def answer(packet, script_path):
    (ident, flags) = struct.unpack("!HH", packet[:4])
    name, qtype, raw_question = question(packet)
    with open(script_path) as f:
        script = json.load(f)
    entry = script.get(name, "NXDOMAIN")
    records, rcode = [], 0
    if entry == "NXDOMAIN":
        rcode = 3
    else:
        ttl = int(entry.get("ttl", 60))
        for text in entry.get("A" if qtype == A else "AAAA" if qtype == AAAA else "-", []):
            data = socket.inet_pton(socket.AF_INET if qtype == A else socket.AF_INET6, text)
            records.append(struct.pack("!HHHIH", 0xC00C, qtype, 1, ttl, len(data)) + data)
    head = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100) | rcode, 1, len(records), 0, 0)
    return head + raw_question + b"".join(records)


def main():
    # Ends with the process that started it (the command of the namespace).
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    script_path, ready_path = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    open(ready_path, "w").close()
    while True:
        packet, peer = server.recvfrom(4096)
        try:
            server.sendto(answer(packet, script_path), peer)
        except Exception as error:  # a question it cannot read gets no answer
            print("dns_responder: %s" % error, file=sys.stderr)


main()
