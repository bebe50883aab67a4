#!/usr/bin/env python3
"""Writes the program stream reader's seeds: both pack kinds with a system
header and packets of every header form, many small packets, one packet of
the largest length, lengths past the end, and stray bytes between start
codes. The first byte of each seed picks the size of the pieces it is fed
in. Run from the repository root."""
import os
import struct


def pts(t, marker=0x20):
    return bytes([marker | ((t >> 29) & 0x0E) | 1, (t >> 22) & 0xFF, ((t >> 14) & 0xFE) | 1,
                  (t >> 7) & 0xFF, ((t << 1) & 0xFE) | 1])


def pes2(sid, payload, t=None):
    head = bytes([0x80, 0x80 if t is not None else 0, 5 if t is not None else 0])
    if t is not None:
        head += pts(t)
    body = head + payload
    return b"\0\0\1" + bytes([sid]) + struct.pack(">H", len(body)) + body


def pes1(sid, payload, t):
    body = b"\xff\xff\x40\x20" + pts(t) + payload
    return b"\0\0\1" + bytes([sid]) + struct.pack(">H", len(body)) + body


PACK2 = bytes([0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0x9C, 0x43, 0xFA, 0xFF, 0xFF])
PACK1 = bytes([0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0x1B, 0x91])
SYSTEM = bytes([0, 0, 1, 0xBB, 0, 3, 0x80, 0x1B, 0x91])

seeds = {
    "forms": b"\x06" + PACK2 + SYSTEM + pes2(0xE0, b"\0\0\1\xb3", 90000) + pes2(0xC0, b"\xff\xfd")
    + pes2(0xBE, b"\xff" * 8) + PACK1 + pes1(0xE0, b"abc", 91000) + pes2(0xBD, b"\x80xyz") + b"\0\0\1\xb9",
    "many": b"\x00" + b"".join(PACK2 + pes2(0xE0 + (i % 16), bytes([i % 256]) * 3, i * 3600) for i in range(3000)),
    "longest": b"\x3f" + PACK2 + b"\0\0\1\xe0\xff\xff" + b"\x80\x00\x00" + b"v" * 65532,
    "past_end": b"\x02" + pes2(0xE0, b"x")[:4] + b"\xff\xff\x80\x80\x40" + b"y" * 20,
    "stray": b"\x0b" + b"\x12\x34\0\0\0" + PACK1 + b"\0\0\0\1" + pes2(0xC0, b"q", 1) + b"\0\0",
    "empty": b"\x00",
}
os.makedirs("fuzz/corpus/psreader", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("fuzz/corpus/psreader", name), "wb") as f:
        f.write(data)
