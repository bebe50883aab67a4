#!/usr/bin/env python3
"""Writes the seeds of fuzz_storyview: saved projects of several timelines
with their view chunks and an export preset, view chunks with long settings
chunks, and a long chain of timelines each linked into the next, one of them
nesting groups deeply. Run from the repository root."""
import struct


def chunk(cid, body=b""):
    return struct.pack("<HI", cid, len(body) + 6) + body


def text(cid, s):
    return chunk(cid, s.encode() + b"\0")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def view(times=(0, 12.5, 1, 3, 0, 8, 2.25), settings=b"", flag=1):
    body = chunk(0xCF25, struct.pack("<7f", *times)) + settings
    # The flag follows the 0xCF27 header outside its declared six bytes.
    body += struct.pack("<HI", 0xCF27, 6) + struct.pack("<I", flag)
    return chunk(0xCF41, body)


def superclip(start, end, inner):
    return chunk(0xCF06, text(0xCF04, "Superclip") + text(0xCF05, "Superclip, KL2 native")
                 + chunk(0xCF39, struct.pack("<4d", start, end, 0.0, end - start)) + inner)


def timeline(name, number, clips=b""):
    body = text(0xCF23, name) + chunk(0xCF17, struct.pack("<I", number))
    if clips:
        body += chunk(0xBF01, chunk(0xBF02, clips))
    return chunk(0xBF00, body)


def linked(number):
    return superclip(0.0, 2.0, chunk(0xCF4B, struct.pack("<I", number)))


def nested(levels):
    project = chunk(0xBF00)
    for _ in range(levels - 1):
        project = chunk(0xBF00, chunk(0xBF01, chunk(0xBF02, superclip(0.0, 1.0, project))))
    return project


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


preset = read("fuzz/corpus/outputpreset/unregistered.bin")
long_preset = read("fuzz/corpus/outputpreset/long_name.bin")
out = "fuzz/corpus/storyview/"

write(out + "view.bin", view(settings=preset))
write(out + "view_short_times.bin", chunk(0xCF41, chunk(0xCF25, struct.pack("<2f", 0, 9))))
write(out + "view_long_settings.bin", view(settings=long_preset * 40))
write(out + "several.bin",
      timeline("Timeline 1", 901) + view() + timeline("Timeline 2", 902, linked(901)) + view(flag=0)
      + timeline("Timeline 3", 903, linked(903)) + view(settings=preset) + preset + b"\x41\xcf\x02")
chain = b"".join(timeline("Timeline %d" % i, 1000 + i, linked(1001 + i)) + view() for i in range(300))
write(out + "linked_chain.bin", chain + timeline("deep", 1300, superclip(0.0, 1.0, nested(120))) + view())
