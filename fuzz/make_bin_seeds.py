#!/usr/bin/env python3
"""Writes the bin file seeds: a plain bin of every simple kind, folders
nested far past the reader's depth limit, a bin of many items, long texts,
and sizes that claim more than the file holds. Run from the repository root."""
import os
import struct


def chunk(cid, body=b""):
    return struct.pack("<HI", cid, len(body) + 6) + body


def text(s):
    return chunk(0xEF09, s.encode("utf-16-le") + b"\0\0")


def item(kind, flags, caption, path="", keywords="", body=b""):
    return chunk(0xCF22, struct.pack("<BH", kind, flags) + text(caption) + text(path) + text(keywords) + body)


def binfile(items):
    return chunk(0xCF20, chunk(0xCF01) + b"".join(items))


def nested(levels):
    inner = item(1, 2, "deepest")
    for i in range(levels):
        inner = item(1, 2, "level %d" % i, body=inner)
    return binfile([inner])


seeds = {
    "plain": binfile([item(1, 0, "Folder", keywords="a b c"), item(2, 0, "Blur", "Blur 1.0 (KL2)"),
                      item(5, 0, "Project"), item(6, 0, "Timeline 1"), item(0, 1, "Bin", "/nonexistent/x.kvcb")]),
    "empty": chunk(0xCF20),
    "deep": nested(200),
    "many": binfile([item(1, 0, "f%d" % i) for i in range(5000)]),
    "longtext": binfile([item(1, 0, "x" * 70000, keywords="k" * 2000)]),
    "oversize": binfile([item(1, 0, "a")])[:-4],
    "merge": binfile([item(1, 1, "Same"), item(1, 1, "Same", body=item(1, 0, "child"))]),
    "loadedbin": binfile([item(0, 3, "Loaded", "/nonexistent/tavapp.kvcb")]),
}
os.makedirs("fuzz/corpus/binfile", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("fuzz/corpus/binfile", name), "wb") as f:
        f.write(data)
