#!/usr/bin/env python3
"""Writes the seeds of the device-graph library's readers: settings files
(an ordinary one, the awkward lines, tens of thousands of groups and keys,
long keys, values and names, brackets and dollar signs nested thousands
deep) and MPEG multi-file lists with a boundary between two segments (packs
ahead of a group, audio deciding from ahead of the group, a trim over many
packs, a tail scan over many groups, runs of start codes, a list of many
lines and a long name). Run from the repository root."""
import struct


def write(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(path, "wb") as f:
        f.write(data)


# ---- settings files -----------------------------------------------------------

write("fuzz/corpus/qconfig/capture.ini",
      "# Config File\r\n[Capture]\r\nWindowX=120\r\nWindowY=80\r\nDevice=DV Camera\r\n"
      "CaptureDir=$HOME/Videos\r\nCaptureName=take\r\nSplit=true\r\nTimer=false\r\n"
      "[Playback]\r\nDevice=VCR\r\n")

write("fuzz/corpus/qconfig/awkward.ini",
      "\ufeffTop=before any group\n [Blank]\n [Blank]=entry\n#Comment=1\n #Shown=2\n"
      "[Broken\n[Broken=value\n[]\nEmpty=\n=no key\nUrl=a=b=c\n"
      "Twice=first\ntwice=second\nLang=plain\nLang[]=localized\n[<default>]\nBack=home\n"
      "[Caf\u00e9] rest\r\nK\u00e9y = v\u00e4lue with  inner  blanks \r\n"
      "Dollars=$$ $ $FZPLAIN_x $FZSELF $FZA $NOPE$\n".encode("utf-8")
      + b"\xff\xfe broken UTF-8=\x80\xc3\n")

write("fuzz/corpus/qconfig/many_groups.ini",
      "".join("[Group%d]\r\nKey=%d\r\n" % (i, i) for i in range(2000)))

write("fuzz/corpus/qconfig/many_keys.ini",
      "[Capture]\n" + "".join("Key%d=value %d\nKEY%d=again\n" % (i % 2000, i, i % 2000)
                              for i in range(4000)))

write("fuzz/corpus/qconfig/long_texts.ini",
      "[" + "g" * 30000 + "]\n" + "k" * 30000 + "=" + "v " * 30000 + "\n")

write("fuzz/corpus/qconfig/nested.ini",
      "[" * 20000 + "]" * 20000 + "\n"
      + "Deep=" + "$" * 20001 + "\n"
      + "Chain=" + "$FZA" * 3000 + "\n"
      + "Self=" + "$FZSELF" * 3000 + "\n")


# ---- MPEG multi-file lists and segments ---------------------------------------

PACK = 2048


def pack(kind, ms=None, fill=0xAB):
    """A pack of one packet: 'V' video, 'G' video opening a group (25 frames
    a second), 'A' private-stream audio, timestamp in ms or None."""
    p = bytearray([0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8])
    p += bytes([0, 0, 1, 0xBD if kind == "A" else 0xE0])
    p += struct.pack(">H", PACK - 20) + b"\x81"
    if ms is None:
        p += b"\x00\x00"
    else:
        pts = ms * 90
        p += bytes([0x80, 5, 0x21 | (pts >> 29 & 0x0E), pts >> 22 & 0xFF, 0x01 | (pts >> 14 & 0xFE),
                    pts >> 7 & 0xFF, 0x01 | (pts << 1 & 0xFE)])
    if kind == "G":
        p += bytes([0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x23])
    return bytes(p) + bytes([fill]) * (PACK - len(p))


def group(at_ms, audio_ms, video_packs=10):
    """A group of pictures with its sound interleaved every third pack."""
    out = [pack("G", at_ms + 80)]
    t = audio_ms
    for i in range(video_packs):
        out.append(pack("V", at_ms + 40 * i if i % 3 == 0 else None))
        if i % 3 == 2:
            out.append(pack("A", t))
            t += 32
    return out


def stream(start_ms, groups, lag_ms=0):
    packs = []
    for g in range(groups):
        packs += group(start_ms + 480 * g, start_ms + 480 * g - lag_ms)
    return packs


def seed(name, listing, prev, nxt):
    text = listing.encode("utf-8") if isinstance(listing, str) else listing
    prev = b"".join(prev)
    write("fuzz/corpus/frqlist/" + name,
          struct.pack("<I", len(text)) + text + struct.pack("<I", len(prev)) + prev + b"".join(nxt))


LIST = "FRQP\r\ntake_1.mpg; 12288\r\ntake_2.mpg; 81920"

seed("boundary", LIST, stream(1000, 1),
     [pack("V"), pack("V", 1460), pack("A", 1470)] + stream(1480, 3))
seed("audio_decides", LIST, stream(1000, 1),
     [pack("V"), pack("A", 2010), pack("V", 1960), pack("G", 2082), pack("V"), pack("A", 2040)]
     + stream(2480, 2))
seed("group_first_audio_past", LIST, stream(1000, 1),
     [pack("V"), pack("G", 2082), pack("A"), pack("A", 2004), pack("V")] + stream(2480, 2))
# Sound lagging the pictures by most of a second: the trim moves many packs.
seed("trim_many", LIST, stream(1000, 1),
     [pack("A", 1900)] + [p for g in range(5) for p in group(2000 + 480 * g, 1200 + 96 * g)])
# Sound that stops early: the tail scan passes over many groups.
seed("tail_many", LIST, stream(1000, 1),
     stream(2000, 2) + [p for g in range(8) for p in group(3000 + 480 * g, 2900)[:1] + [pack("V")] * 4])
# Packs full of start codes, and a first packet too close to the pack's end
# for its header.
codes = bytearray(pack("V"))
codes[20:] = (b"\x00\x00\x01" * 700)[:PACK - 20]
late = bytearray(b"\x00\x00\x01\xBA" + b"\xff" * (PACK - 4))
late[PACK - 6:] = b"\x00\x00\x01\xE0\x07\xE0"
seed("start_codes", LIST, [bytes(codes)] * 3, [bytes(codes), bytes(late)] * 20 + stream(1000, 1))
seed("long_list",
     "FRQP\r\n" + "".join("segment_%05d.mpg; %d\r\n" % (i, i * PACK) for i in range(4000))
     + "n" * 30000 + "; 1\r\n;;;\r\nFRQP\r\n\r\n",
     [pack("G", 1080)], [pack("A", 1000), pack("G", 1082)])
