#!/usr/bin/env python3
"""Seeds of fuzz_formatsearch: small files of every kind the input formats
read (containers, DV, MPEG streams, sound files, still pictures), each led by
the byte that picks its name's extension, with files whose name says one
thing and whose content another, and a file that only starts like an AVI.
Run from the repository root."""
import os
import subprocess
import tempfile

OUT = "fuzz/corpus/formatsearch"
# The target's table of extensions, in its order.
EXTS = ["avi", "wav", "mp3", "aiff", "au", "mpg", "mpeg", "m2v", "dat", "dif", "dv",
        "frx", "mkv", "mp4", "mov", "ts", "png", "jpg", "bmp", "gif", "ogg", "bin"]
PATTERN = ["-f", "lavfi", "-i", "testsrc2=size=32x24:rate=25"]
TONE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"]


def made(fmt_ext, args, video=True, audio=True, length="0.3", pattern=None):
    inputs = ((pattern or PATTERN) if video else []) + (TONE if audio else [])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "seed." + fmt_ext)
        subprocess.run(["ffmpeg", "-v", "error", "-y"] + inputs + ["-t", length] + args + [path], check=True)
        return open(path, "rb").read()


def seed(name, ext, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([EXTS.index(ext)]) + data)


def main():
    os.makedirs(OUT, exist_ok=True)
    dv = ["-s", "720x576", "-r", "25", "-pix_fmt", "yuv420p", "-c:v", "dvvideo"]
    dvpattern = ["-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25"]
    avi = made("avi", ["-c:v", "mpeg4", "-c:a", "pcm_s16le"])
    kinds = {
        "mpeg4.avi": ("avi", avi),
        "dv.avi": ("avi", made("avi", dv + ["-c:a", "pcm_s16le", "-ar", "48000"], length="0.04", pattern=dvpattern)),
        "dv.dif": ("dif", made("dv", dv + ["-an", "-f", "dv"], audio=False, length="0.04", pattern=dvpattern)),
        "ps.mpg": ("mpg", made("mpg", ["-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"])),
        "es.m2v": ("m2v", made("m2v", ["-c:v", "mpeg2video", "-f", "mpeg2video"], audio=False)),
        "h264.mkv": ("mkv", made("mkv", ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac"])),
        "h264.mp4": ("mp4", made("mp4", ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"])),
        "prores.mov": ("mov", made("mov", ["-c:v", "prores_ks", "-c:a", "pcm_s16le"])),
        "h264.ts": ("ts", made("ts", ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"])),
        "tone.wav": ("wav", made("wav", [], video=False)),
        "tone.mp3": ("mp3", made("mp3", [], video=False)),
        "tone.aiff": ("aiff", made("aiff", [], video=False)),
        "tone.au": ("au", made("au", [], video=False)),
        "tone.ogg": ("ogg", made("ogg", ["-c:a", "libvorbis"], video=False)),
        "still.png": ("png", made("png", ["-frames:v", "1"], audio=False)),
        "still.jpg": ("jpg", made("jpg", ["-frames:v", "1"], audio=False)),
        "still.bmp": ("bmp", made("bmp", ["-frames:v", "1"], audio=False)),
        "anim.gif": ("gif", made("gif", [], audio=False)),
        # Names that say sound over files of pictures; a name that says
        # nothing.
        "pictures.wav": ("wav", avi),
        "pictures.mp3": ("mp3", avi),
        "pictures.au": ("au", avi),
        "noname.bin": ("bin", avi),
        # A DV multi-file list naming a file that is not there.
        "list.frx": ("frx", b"missing_001.avi\nmissing_002.avi\n"),
        # A file that starts like an AVI and holds nothing after its header.
        "zeros.avi": ("avi", b"RIFF\xf0\xff\xff\xffAVI LIST\x04\x00\x00\x00hdrl" + bytes(65536)),
    }
    for name, (ext, data) in kinds.items():
        seed(name, ext, data)
    # Cut short, and with bytes overwritten in the middle.
    for name in ["mpeg4.avi", "ps.mpg", "h264.mp4", "tone.wav", "dv.dif"]:
        ext, data = kinds[name]
        stem = os.path.splitext(name)[0]
        seed(stem + "-cut." + ext, ext, data[: len(data) // 2])
        middle = bytearray(data)
        for i in range(len(middle) // 3, len(middle) // 3 + 64):
            middle[i] ^= 0x5A
        seed(stem + "-damaged." + ext, ext, bytes(middle))


if __name__ == "__main__":
    main()
