#!/usr/bin/env python3
"""Writes the seeds that reach the still-image module's resource bounds: a
59-byte bitmap whose header claims a side above what a picture holds, and a
sequence record whose digit count would be a billion-character number. Run
from the repository root."""
import struct


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def bmp_header(width, height, body):
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(body), 0, 0, 14 + len(info)) + info + body


write("fuzz/corpus/stillimage/huge_header.bmp", bmp_header(40000, 1500, b"\x10\x20\x30\x40\x50"))

# The sequence seed with its digit count (the fourth number after the five
# times) set to a billion.
with open("fuzz/corpus/media/sequence.bin", "rb") as f:
    record = bytearray(f.read())
digits_at = 0x8A
assert struct.unpack_from("<i", record, digits_at)[0] == 4
struct.pack_into("<i", record, digits_at, 1000000000)
write("fuzz/corpus/media/sequence_digits.bin", bytes(record))
