#!/usr/bin/env python3
"""Writes the seeds of the analog capture tool's two settings files: each
file as the tool writes it, then damaged ones (huge and signed numbers, long
lines, many lines, CRLF, binary bytes, keys without values). Run from the
repository root."""
import os

HEADER = "# Tavrin V5 AnalogCapture Config File\n"
DEVICE_KEYS = ["Video Device", "Audio Device"]
SETUP_KEYS = ["Video Input", "Video Standard", "Framerate", "Colorspace", "Framesize",
              "Audio Input", "Audio Format"]


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def seeds(folder, section_text, keys):
    plain = HEADER + section_text + "".join("%s = %d\n" % (k, i + 1) for i, k in enumerate(keys))
    write(folder, "plain.ini", plain)
    write(folder, "crlf_case.ini", plain.replace("\n", "\r\n").upper())
    write(folder, "numbers.ini", "".join(
        "%s = %s\n" % (k, n) for k in keys
        for n in ["2147483647", "-2147483648", "2147483648", "-2147483649", "9" * 400,
                  "0" * 5000 + "7", "+3", "--1", "0x10", "1e3", " ", ""]))
    write(folder, "long_lines.ini", "".join(
        "%s%s = %d\n" % (" " * 20000, k, i) for i, k in enumerate(keys)) + "x" * 60000 + "=1\n")
    write(folder, "many_lines.ini", "".join(
        "%s = %d\n" % (keys[i % len(keys)], i) for i in range(20000)))
    write(folder, "binary.ini", bytes(range(256)) * 8 + b"\n" + "".join(
        "%s\x00= %d\n\xff%s = 5\n" % (k, i, k) for i, k in enumerate(keys)).encode("latin-1"))
    write(folder, "no_values.ini", "".join("%s\n%s =\n= %s\n" % (k, k, k) for k in keys) + "====\n")


seeds("fuzz/corpus/vidgrab1", "[Devices]\n", DEVICE_KEYS)
seeds("fuzz/corpus/vidgrab2", "[Video Settings]\n", SETUP_KEYS)
write("fuzz/corpus/vidgrab2", "both_sections.ini", HEADER + "[Video Settings]\n" + "".join(
    "%s = %d\n" % (k, i) for i, k in enumerate(SETUP_KEYS[:5])) + "[Audio Settings]\n" + "".join(
    "%s = %d\n" % (k, i) for i, k in enumerate(SETUP_KEYS[5:])))
