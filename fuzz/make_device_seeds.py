#!/usr/bin/env python3
"""Writes the seeds of the device targets whose answers come in the order
the back end asks for them: the sound card's (alsacard, alsainput.h), among
them the driver answers that once overflowed (volume and dB ranges of
LONG_MIN..LONG_MAX, a backwards dB range, a period of any length), and the
IEEE 1394 bus's (1394bus): a VCR, a camera and a D-VHS deck with their AV/C
answers, whole DV frames of both systems, damaged ones, and a bus reset
after which the device is gone. Run from the repository root."""
import os
import struct

LONG_MIN, LONG_MAX = -(1 << 63), (1 << 63) - 1


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def text(s):
    return bytes([len(s)]) + s.encode()


def raw(v):
    """A number answered in full: flag byte 2, then the long."""
    return b"\x02" + struct.pack("<q", v)


def small(v):
    """A number of -32..31 in one byte."""
    return bytes([(v << 2) & 0xFC])


def listing():
    # Card 0 "PCH" with one capture PCM, device 0; then no further card.
    return b"\x00" + b"\x00" + text("PCH") + text("HDA Intel") + b"\x01" + b"\x00" + text("Analog") + b"\xff"


def modes():
    return b"\x01" + b"\x01" * 16  # opened, every mode taken


def mixer(lo, hi, v, dblo, dbhi, db, level, tone):
    """A mixer with a capture element (switch and volume) and a treble
    element; the input's settings read, then enabled, its level and the
    treble set."""
    out = b"\x01" + b"\x02"  # opened, two elements
    out += b"\x00" + b"\x03"  # "Capture": capture switch and volume
    out += b"\x03" + b"\x04"  # "Treble": playback volume
    out += b"\x02"  # settings: switch answered, on
    out += lo + hi + v  # volume range and value
    out += dblo + dbhi + db  # treble's dB range and value
    out += b"\x01" + b"\x01"  # enable: asked, taken
    out += bytes([level]) + lo + hi  # mix level: asked, the range again
    out += bytes([tone]) + dblo + dbhi  # treble level: asked, the range again
    out += b"\x00"  # bass level: asked (no bass element)
    return out


def capture(mode, setup, run):
    return bytes([mode]) + b"\x01" + setup + run


def card(mix, cap):
    return listing() + listing() + modes() + mix + cap


def main():
    wide = mixer(raw(LONG_MIN), raw(LONG_MAX), raw(0), raw(LONG_MIN), raw(LONG_MAX), small(0), 0xFF, 4)
    backwards = mixer(raw(63), small(0), small(21), raw(1200), raw(-1200), small(0), 0x80, 1)
    ends = mixer(raw(LONG_MIN), small(0), raw(LONG_MIN), raw(0), raw(LONG_MAX), raw(LONG_MIN), 0x00, 3)
    plain = mixer(small(0), small(31), small(10), small(-12), small(12), small(3), 0x40, 2)
    # Ready, four stereo frames; an overrun recovered; ready, a count beyond
    # the period; then the card is gone.
    run = b"\x02" + b"\x24" + bytes(range(16)) + b"\x01\x00" + b"\x02\xa4" + bytes(range(16))
    normal = capture(0x0D, b"\x00", run)
    for folder in ("fuzz/corpus/alsacard",):
        write(folder, "mixer_wide_ranges", card(wide, normal))
        write(folder, "mixer_backwards_ranges", card(backwards, normal))
        write(folder, "mixer_long_min", card(ends, normal))
        write(folder, "capture_plain", card(plain, normal))
        write(folder, "period_of_any_length", card(plain, capture(0x0D, b"\x02" + struct.pack("<Q", (1 << 64) - 1), b"")))
        write(folder, "period_of_a_minute", card(plain, capture(0x05, b"\x02" + struct.pack("<Q", 44100 * 60), b"")))


# --- the IEEE 1394 bus (fuzz_1394bus.cpp) ---------------------------------------------


def avc(*quadlets, code=0):
    """An answer of these quadlets after the first, which takes the
    command's with a response code (0 STABLE, 1 ACCEPTED)."""
    return bytes([len(quadlets) << 1 | code << 7]) + b"\0" * 4 + b"".join(struct.pack("<I", q) for q in quadlets)


NO_ANSWER = b"\x01"
TAPE, CAMERA = 0x20FFFFFF, 0x38FFFFFF
DV, TS = 0x00FFFFFF, 0x20FFFFFF


def node(number, vendor, model, units, plug=None):
    """The node list of one node and its ROM (id 0); then its subunits."""
    out = b"\x01" + bytes([number]) + b"\x00" + text(vendor) + text(model)
    return out, avc(units) + (avc(plug) if plug is not None else b"")


def header(is625, lost=0):
    return (bytes([0x85 if is625 else 0x81, lost]) if lost else bytes([0x05 if is625 else 0x01])) + b"\x11\x22\x33\x44"


def blocks(n, lost=0):
    """n (2..2048) blocks of a frame after its header block."""
    count, k = divmod(n - 1, 8)
    return (bytes([0x82 | k << 2, lost]) if lost else bytes([0x02 | k << 2])) + bytes([count])


def bus(device, frames, reset=0, transport=b"", timecode=avc(0x01020304), tail=b""):
    listing, units = device
    out = b"\x00" + listing + units  # the listing's bus
    out += b"\x00" + listing  # the device's own bus finds the node
    out += units  # the device type asked again
    out += bytes([reset])
    out += avc() + b"\x00" + avc(code=1)  # transport state; play, accepted
    out += transport
    out += timecode + avc(0x00000012)  # timecode, track number
    return out + frames + tail


def main1394():
    folder = "fuzz/corpus/1394bus"
    vcr = node(5, "Sony", "DHR-1000", TAPE, DV)
    raw_cmd = b"\x08" + bytes([0x01, 0xFF, 0x31, 0x07, 0xFF, 0xFF, 0xFF, 0xFF]) + avc(TAPE)
    whole = header(True) + blocks(1799) + header(False) + blocks(1499)
    write(folder, "vcr_whole_frames", bus(vcr, whole, transport=raw_cmd))
    # Lost packets inside one, a piece cut inside a block, a frame cut short
    # by the next one's start, then one whole frame.
    damaged = (header(True) + blocks(900, lost=3) + blocks(899) + header(True) + b"\x00\x03" + bytes(12) +
               header(False) + blocks(700) + header(True) + blocks(1799))
    write(folder, "vcr_damaged_frames", bus(vcr, damaged, transport=b"\x02\x00\x00"))
    # A camera; a reset while it streams, after which the bus has no node.
    camera = node(1, "Canon", "MV", CAMERA)
    write(folder, "camera_gone_after_reset", bus(camera, header(True) + blocks(100) + b"\x03" + b"\x00",
                                                  transport=b"\x81" + bytes(129)))
    # A D-VHS deck, with answers of any bytes and lengths after its listing.
    deck = node(62, "JVC", "HM-DH", TAPE, TS)
    raw_answers = bytes([0x7F]) + bytes(range(128)) + NO_ANSWER + bytes([0x3E | 0x40]) + bytes(range(124))
    write(folder, "dvhs_raw_answers", bus(deck, b"", reset=1, timecode=raw_answers,
                                          tail=b"\x01\x3e" + b"\x00" + text("JVC") + text("HM-DH")))


if __name__ == "__main__":
    main()
    main1394()
