#!/usr/bin/env python3
"""Writes the generated seeds that reach deep nesting and large counts:
a timeline nesting groups far past the reader's depth limit, a settings
file of sections within sections, and old clip chunks whose sizes and counts
claim more than the file holds. Run from the repository root."""
import struct


def chunk(cid, body=b""):
    return struct.pack("<HI", cid, len(body) + 6) + body


def text(cid, s):
    return chunk(cid, s.encode() + b"\0")


def nested_timeline(levels):
    times = struct.pack("<4d", 0.0, 1.0, 0.0, 1.0)
    project, views = chunk(0xBF00), chunk(0xCF3D)
    for _ in range(levels - 1):
        clip = chunk(0xCF06, text(0xCF04, "Superclip") + text(0xCF05, "Superclip, KL2 native")
                     + chunk(0xCF39, times) + project)
        project = chunk(0xBF00, chunk(0xBF01, chunk(0xBF02, clip)))
        views = chunk(0xCF3D, chunk(0xCF3E, bytes(10) + chunk(0xCF3F, bytes(25) + views)))
    return project + views


def old_clip(name, old_chunk):
    return chunk(0xCF06, text(0xCF04, name) + text(0xCF05, "ZENT Standard") + old_chunk)


def old_times(size, count, indices):
    body = struct.pack("<ffi", 0.0, 1.0, count) + b"".join(struct.pack("<i", i) for i in indices)
    return struct.pack("<HI", 0xCF24, size) + body


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


write("fuzz/corpus/projectfile/deep_nesting.bin", nested_timeline(150))
write("fuzz/corpus/cfg/deep_sections.txt",
      ("".join("sS={\niK=%d\n" % i for i in range(3000)) + "}\n" * 3000 + "iAfter=7\n").encode())
# 39 bytes: a clip chunk whose old part claims 4 GB of input indices.
write("fuzz/corpus/legacy/count_past_file.bin",
      old_clip("Blur", old_times(0xFFFFFFFF, 0x3FFFFFF0, [])))
write("fuzz/corpus/legacy/wipe_inputs.bin",
      old_clip("Wipe 1.0 ZENT Standard", old_times(34, 2, [1, 0]) + b"\0\0" + struct.pack("<I", 0x20)))
write("fuzz/corpus/legacy/matte.bin",
      old_clip("Matte 1.0 ZENT Standard", old_times(24, 0, []) + b"\0\0\0\0\0\0"))
