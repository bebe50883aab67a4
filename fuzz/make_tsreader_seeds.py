#!/usr/bin/env python3
# Seeds of the transport stream reader: whole PES packets over several
# transport packets, adaptation fields, stray bytes before a sync byte, many
# packet ids, a long unbounded packet, and a cut-off stream. Run from the
# repository root.
import os


def ts(pid, payload, start, counter=0, adaptation=None):
    head = bytes([0x47, (0x40 if start else 0) | (pid >> 8), pid & 0xFF])
    body = b""
    if adaptation is not None:
        head += bytes([0x30 | (counter & 15)])
        body = bytes([len(adaptation)]) + adaptation
    else:
        head += bytes([0x10 | (counter & 15)])
    room = 188 - len(head) - len(body)
    chunk = payload[:room]
    if len(chunk) < room:  # stuffing through the adaptation field
        pad = room - len(chunk)
        if adaptation is None:
            head = head[:3] + bytes([0x30 | (counter & 15)])
            body = bytes([pad - 1]) + (b"\x00" + b"\xff" * (pad - 2) if pad > 1 else b"")
        else:
            body = bytes([len(adaptation) + pad]) + adaptation + b"\xff" * pad
    return head + body + chunk, payload[room:]


def pes(stream_id, data, pts=None, length=True):
    header = b"\x80\x80\x05" + bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1,
                                      (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1]) if pts is not None else b"\x80\x00\x00"
    n = len(header) + len(data)
    return b"\x00\x00\x01" + bytes([stream_id]) + (n.to_bytes(2, "big") if length else b"\x00\x00") + header + data


def stream(pid, packet):
    out, rest, first, c = b"", packet, True, 0
    while rest or first:
        p, rest = ts(pid, rest, first, c)
        out += p
        first, c = False, c + 1
    return out


seeds = {
    "two": b"\x07" + stream(0x810, pes(0xE0, b"\x00\x00\x01\xb3" + b"v" * 400, 90000))
    + stream(0x814, pes(0xC0, b"a" * 300, 90000)),
    "adaptation": b"\x10" + ts(0x810, pes(0xE0, b"x" * 20, 3600), True, 0, b"\x10" + b"\0" * 6)[0],
    "stray": b"\x03" + b"\x12\x34\x47\x00" + stream(0x810, pes(0xE0, b"s" * 50, 1)),
    "many": b"\x40" + b"".join(stream(pid, pes(0xE0, bytes([pid & 0xFF]) * 10, pid)) for pid in range(0, 0x1fff, 97)),
    "unbounded": b"\x05" + stream(0x810, pes(0xE0, b"u" * 60000, 0, length=False)) + stream(0x810, pes(0xE0, b"n", 5)),
    "cut": b"\x01" + stream(0x814, pes(0xC0, b"c" * 500, 7))[:300],
    "empty": b"\x00",
}
os.makedirs("fuzz/corpus/tsreader", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("fuzz/corpus/tsreader", name), "wb") as f:
        f.write(data)
