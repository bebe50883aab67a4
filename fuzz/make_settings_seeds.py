#!/usr/bin/env python3
"""Writes the seeds of the settings readers that take their values from the
user configuration file: the window layouts (eight whole layouts, damaged
places, a long name, sections nested deep and sections of many keys) and the
format keys new timelines start from (plain, extreme and wrongly typed
values, the same nesting and counts). Run from the repository root."""
import struct

WINDOWS = ["story", "pw", "effects", "clipboard", "mplayer"]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def byte_lines(data, indent):
    rows = [",".join(str(b) for b in data[i:i + 16]) for i in range(0, len(data), 16)]
    return "(\n" + ",\n".join(indent + "  " + r for r in rows) + "\n" + indent + ")"


def place(x, y, w, h, visible):
    return struct.pack("<5d", x, y, w, h, visible)


def layout(position, name, places, extra=""):
    keys = "".join("    b%sSize=%s\n" % (win, byte_lines(places[i], "    "))
                   for i, win in enumerate(WINDOWS))
    return "  sLayout%d={\n    tName=\"%s\"\n%s%s  }\n" % (position, name, keys, extra)


def layouts(body, current=0):
    return "sWindowLayouts={\n  iCurrentLayout=%d\n%s}\n" % (current, body)


plain = [place(0.1 * i, 0.05 * i, 0.4, 0.3, 1.0 if i % 2 else -1.0) for i in range(5)]
write("fuzz/corpus/layouts/eight.txt",
      layouts("".join(layout(p, "Layout number %d" % p, plain) for p in range(8)), current=7))

inf, nan = float("inf"), float("nan")
damaged = [place(nan, 0.1, 0.5, 0.5, 1.0), place(0.1, 0.1, inf, 0.5, 1.0),
           place(1e300, -1e300, 0.5, 0.5, 1.0), place(0.2, 0.2, 1e10, -1e10, nan),
           place(5e-324, -0.0, 64.0, -64.0, -inf)]
write("fuzz/corpus/layouts/damaged.txt",
      layouts(layout(0, "n" * 100000, damaged) + layout(1, "short", [b"\x01\x02\x03"] * 5), current=-5))

# Sections three thousand deep inside a layout, and one of many keys.
deep = "".join("    sD={\n" for _ in range(3000)) + "    iK=1\n" + "    }\n" * 3000
many = "".join("    iKey%d=%d\n" % (i, i) for i in range(20000))
write("fuzz/corpus/layouts/deep_many.txt",
      layouts(layout(0, "deep", plain, deep) + layout(1, "many", plain, many), current=1))


def params(values, extra=""):
    return "sDefaultTimelineParams={\n%s%s}\n" % ("".join("  %s\n" % v for v in values), extra)


write("fuzz/corpus/presetformat/defaults.txt", params([
    "iWidth=720", "iHeight=576", "dAspect=1.0666666667", "dImAspect=0.75", "dTimebase=25",
    "iDigits=4", "iStep=1", "iBits=16", "iChannels=2", "iRate=48000"]))
write("fuzz/corpus/presetformat/extremes.txt", params([
    "iWidth=-1", "iHeight=2147483647", "dAspect=nan", "dImAspect=-inf", "dTimebase=1e308",
    "iDigits=1000000000", "iStep=-2147483648", "iBits=0", "iChannels=4294967295", "iRate=-48000"]))
write("fuzz/corpus/presetformat/wrong_types.txt", params([
    "tWidth=\"%s\"" % ("7" * 50000), "dHeight=576", "iAspect=1", "bImAspect=(\n  1,2,3\n)",
    "fTimebase=25", "cDigits=200", "sStep={\n  iStep=1\n}", "xBits=(\n  1,2\n)", "iChannels=2"]))
write("fuzz/corpus/presetformat/deep_many.txt", params(
    ["iWidth=720", "iHeight=576"],
    "".join("  sD={\n" for _ in range(3000)) + "  iDigits=4\n" + "  }\n" * 3000
    + "".join("  iKey%d=%d\n" % (i, i) for i in range(5000))))

# The reader itself: five thousand keys in one section, then as many
# sections, each name twice in another letter case.
write("fuzz/corpus/cfg/many_keys.txt",
      "sMany={\n" + "".join("  iKey%d=%d\n  ikEY%d=%d\n" % (i, i, i, -i) for i in range(5000)) + "}\n"
      + "".join("sSec%d={\n  iK=1\n}\nssEC%d={\n  iK=2\n}\n" % (i, i) for i in range(5000)))
