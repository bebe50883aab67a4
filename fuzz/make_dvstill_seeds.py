#!/usr/bin/env python3
"""Writes the seeds of the playback tool's search for a DV AVI's first frame:
a type-2 file with its frame, a type-1 file whose frame sits in 'rec '
lists, a 'movi' thousands of small chunks long before its frame, 'rec '
lists nested thousands deep, a continuation 'RIFF', a chunk whose size runs
past the end, and a long header list. Run from the repository root."""
import struct


def chunk(tag, data):
    pad = b"\0" if len(data) % 2 else b""
    return tag + struct.pack("<I", len(data)) + data + pad


def lst(kind, body):
    return b"LIST" + struct.pack("<I", len(body) + 4) + kind + body


def riff(body, kind=b"AVI "):
    return b"RIFF" + struct.pack("<I", len(body) + 4) + kind + body


def write(name, data):
    with open("fuzz/corpus/dvstill/" + name, "wb") as f:
        f.write(data)


# A DV frame's header block, then zeros: enough for the walk.
frame = bytes([0x1F, 0x07, 0x00, 0xBF]) + bytes(144000 - 4)
ntsc = bytes([0x1F, 0x07, 0x00, 0x3F]) + bytes(120000 - 4)
header = lst(b"hdrl", chunk(b"avih", bytes(56)) + lst(b"strl", chunk(b"strh", bytes(56))))

write("type2.avi", riff(header + lst(b"movi", chunk(b"01wb", bytes(7680)) + chunk(b"00dc", frame))))
write("type1_rec.avi", riff(header + chunk(b"JUNK", bytes(3)) + lst(b"movi", lst(b"rec ", chunk(b"00__", ntsc)))))
write("many_chunks.avi", riff(header + lst(b"movi", b"".join(chunk(b"01wb", bytes(2)) for _ in range(6000)) +
                                           chunk(b"00dc", frame))))
nested = chunk(b"00dc", frame)
for _ in range(3000):
    nested = lst(b"rec ", nested)
write("deep_rec.avi", riff(header + lst(b"movi", nested)))
write("continuation.avi", riff(header + lst(b"movi", chunk(b"01wb", bytes(4)))) +
      riff(lst(b"movi", chunk(b"00dc", frame)), b"AVIX"))
write("truncated.avi", riff(header + lst(b"movi", b"00dc" + struct.pack("<I", 144000) + bytes(100))))
write("long_header.avi", riff(lst(b"hdrl", chunk(b"strn", b"n" * 50000)) + lst(b"movi", chunk(b"00dc", frame))))
