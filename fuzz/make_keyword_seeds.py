#!/usr/bin/env python3
"""Writes the keyword file seeds: the six default buttons, buttons nested far
past the reader's depth limit, many buttons, long texts, a file cut inside a
chunk, sizes that claim more than the file holds, and foreign chunks between
child buttons. Run from the repository root."""
import os
import struct


def chunk(cid, body=b""):
    return struct.pack("<HI", cid, len(body) + 6) + body


def text(s):
    return chunk(0xEF09, s.encode("utf-16-le") + b"\0\0")


def button(caption, keywords="", children=()):
    return chunk(0xCB05, text(caption) + text(keywords) + b"".join(children))


DEFAULTS = [("Media files", "media file"), ("Filters", "effect filter"), ("Transitions", "effect transition"),
            ("Sources", "effect source"), ("Video", "video"), ("Audio", "audio")]


def nested(levels):
    inner = button("deepest", "deep")
    for i in range(levels):
        inner = button("level %d" % i, "w%d" % i, [inner])
    return inner


def main():
    out = "fuzz/corpus/keywords"
    os.makedirs(out, exist_ok=True)
    defaults = b"".join(button(c, k) for c, k in DEFAULTS)
    seeds = {
        "defaults": defaults,
        "children": button("x" * 300, "long caption", [button("a", "one"), button("b", "", [button("c", "deep er")]),
                                                       button("", "third")]),
        "deep": nested(100),
        "many": b"".join(button("b%d" % i, "k%d [x" % i) for i in range(4000)),
        "longtext": button("\u4e2d" * 40000, "w " * 20000),
        "cut": defaults[: len(defaults) - 9],
        "oversize": struct.pack("<HI", 0xCB05, 0xFFFFFFF0) + text("a") + text("b"),
        "foreign": button("p", "q", [chunk(0x1234, b"zz"), button("r", "s"), chunk(0xEF09, b"\0\0")]),
        "empty": b"",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()
