#!/usr/bin/env python3
"""Writes the seeds of fuzz_importold: version-3 project files with every
optional field of the object records, all 22 track chunks, large counts of
records, effect records and timecode pairs, long names, long chains of
chunks, and sizes and counts that claim more than the file holds. Run from
the repository root."""
import os
import struct

OUT = "fuzz/corpus/importold"


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def text(s):
    b = s if isinstance(s, bytes) else s.encode()
    return u32(len(b)) + b


def tc(h=0, m=0, s=0, f=0, rate=25):
    return bytes([h, m, s, f, rate])


def record(name, kind=0, version=3, times=(tc(), tc(s=1), tc(), tc(s=1)), effects=(), flag=False, pairs=0,
           effect_count=None):
    b = u32(version) + u32(kind) + text(name)
    if kind == 0:
        b += text("second")
    b += u32(7) + text("six") + text("seven")
    if (kind == 2 and version >= 4) or (kind == 8 and version == 4):
        b += text("eight")
    b += b"".join(times) + u32(10) + u32(10) + text("eleven") + bytes(88)
    if version >= 3:
        b += text("thirteen")
    b += text("a") + text("b")
    if version < 3:
        b += text("c")
    b += u32(1 if flag else 0)
    if flag:
        b += text("fifteen") + text("x") + text("y")
    if kind == 0:
        b += u32(16) + u32(pairs) + (tc(s=1) + tc(s=2)) * pairs
    b += u32(len(effects) if effect_count is None else effect_count)
    for k, n in effects:
        b += u32(k) + text(n)
        if k in (3, 6):
            b += tc(s=1) + tc(s=2) + text("p") + text("q")
    return b


def chunk(tag, payload, size=None):
    t = (tag.encode() + b"\0\0\0\0")[:4]
    return t + u32(len(payload) + 8 if size is None else size) + payload


def main_chunk(count=0, rate=25.0, length=3738):
    settings = bytearray(length)
    if length >= 92:
        settings[8:12] = struct.pack("<i", count)
        settings[84:92] = struct.pack("<d", rate)
    return chunk("MAIN", u32(0x03000000) + text("title") + text(bytes(settings)))


VIDEO = ["Va", "Fx", "Vb"] + ["V%d" % i for i in range(1, 9)]
SOUND = ["Aa", "Ab"] + ["A%d" % i for i in range(1, 10)]


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    media = record("clip.avi", times=(tc(s=1), tc(s=4), tc(f=30, rate=25), tc(m=1, s=2, f=3, rate=0)),
                   effects=[(3, "vfxblur.dll"), (6, "vfxwind.dll"), (5, "other"), (3, "vfxgrey_vfxrgb")],
                   flag=True, pairs=2)
    trans = record("trnzoomo.dll", kind=1, version=2)
    others = record("x", kind=2, version=4) + record("y", kind=8, version=4) + record("z", kind=8, version=5)
    write("full.tvpf", main_chunk() + chunk("Va", media + trans) + chunk("Fx", others)
          + chunk("Aa", record("clip.wav", version=2, effects=[(3, "vfxblur")])) + chunk("A1", trans))
    write("all_chunks.tvpf", main_chunk(count=9, rate=29.97)
          + b"".join(chunk(t, record(t + ".avi") + record("trnbpush", kind=1)) for t in VIDEO + SOUND))
    write("many_records.tvpf", main_chunk() + chunk("Va", record("m.avi") * 400))
    write("many_effects.tvpf", main_chunk() + chunk("Va", record("m.avi", effects=[(3, "vfxblur")] * 2000)))
    write("many_pairs.tvpf", main_chunk() + chunk("Vb", record("m.avi", pairs=5000)))
    write("long_names.tvpf", main_chunk() + chunk("Va", record("n" * 20000 + ".avi",
                                                               effects=[(3, "vfx" * 10000)])))
    write("long_chain.tvpf", b"".join(chunk("Zz", bytes(4)) for _ in range(3000)) + main_chunk()
          + chunk("Aa", record("s.wav")))
    write("huge_count.tvpf", main_chunk(count=0x7FFFFFFF, rate=0.0) + chunk("V8", record("m.avi")))
    write("claims_past_end.tvpf", main_chunk(rate=-1.0) + chunk("Va", record("a.avi") + record("b.avi"), 0xFFFFFFF0))
    write("counts_past_chunk.tvpf", main_chunk() + chunk("Va", record("a.avi", effect_count=0x7FFFFFFF,
                                                                      effects=[(3, "vfxblur")]))
          + chunk("Vb", record("b.avi", pairs=0x3FFFFFFF)[:200]))
    write("short_settings.tvpf", main_chunk(count=3, length=100) + chunk("Va", record("a.avi")))
    write("tiny_sizes.tvpf", main_chunk() + chunk("Va", b"", 3) + chunk("Fx", b"", 1) + b"1" * 64)


if __name__ == "__main__":
    main()
