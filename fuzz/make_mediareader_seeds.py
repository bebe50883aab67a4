#!/usr/bin/env python3
"""Seeds of fuzz_mediareader: small files of every kind the media reader
opens, made by ffmpeg, and files that reach deep nesting, large counts and
long texts, cut short and damaged. Run from the repository root."""
import os
import subprocess

OUT = "fuzz/corpus/mediareader"
PATTERN = ["-f", "lavfi", "-i", "testsrc2=size=32x24:rate=25"]
TONE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"]


def make(name, args, video=True, audio=True, length="0.4"):
    inputs = (PATTERN if video else []) + (TONE if audio else [])
    path = os.path.join(OUT, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + inputs + ["-t", length] + args + [path], check=True)
    return path


def variable_rate():
    """Pictures at 60, 15, 5 and 30 a second with gaps between, stamped by
    hand, in MP4 and in Matroska."""
    stamps = "if(lt(N,20),N/60,if(lt(N,26),0.43+(N-20)/15,if(lt(N,29),2.9+(N-26)/5,3.9+(N-29)/30)))"
    mp4 = os.path.join(OUT, "vfr-parts.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=60", "-frames:v", "40",
                    "-vf", "settb=1/600,setpts='round((" + stamps + ")/TB)'", "-fps_mode", "passthrough",
                    "-enc_time_base", "1/600", "-c:v", "libx264", "-preset", "veryfast", "-g", "10", "-bf", "2",
                    "-pix_fmt", "yuv420p", mp4], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", mp4, "-c", "copy", os.path.join(OUT, "vfr-parts.mkv")],
                   check=True)


def faststart_cut():
    """An MP4 with its index at the front cut at two thirds, as an interrupted
    copy leaves it: the index lists packets the bytes no longer hold."""
    path = os.path.join(OUT, "faststart.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-f", "lavfi",
                    "-i", "sine=r=8000", "-t", "3", "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-pix_fmt",
                    "yuv420p", "-c:a", "aac", "-b:a", "16k", "-movflags", "+faststart", path], check=True)
    data = open(path, "rb").read()
    os.remove(path)
    open(os.path.join(OUT, "faststart-cut.mp4"), "wb").write(data[: len(data) * 2 // 3])


def main():
    os.makedirs(OUT, exist_ok=True)
    x264 = ["-c:v", "libx264", "-preset", "ultrafast", "-g", "4", "-bf", "2"]
    made = [
        make("h264.mp4", x264 + ["-c:a", "aac"]),
        make("h264.mts", x264 + ["-c:a", "aac", "-f", "mpegts"]),
        make("vp9.webm", ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"]),
        make("mjpeg.mkv", ["-c:v", "mjpeg", "-c:a", "flac"]),
        make("prores.mov", ["-c:v", "prores_ks", "-c:a", "pcm_s24le"]),
        # Sought by byte position: a program stream of open groups of
        # pictures, and a transport stream longer than a read on.
        make("mpeg2.mpg", ["-c:v", "mpeg2video", "-g", "6", "-bf", "2", "-c:a", "mp2", "-f", "mpeg"], length="6"),
        make("long.ts", x264 + ["-c:a", "aac", "-f", "mpegts"], length="8"),
        make("tone.ogg", ["-c:a", "libvorbis"], video=False),
        make("tone.opus", ["-c:a", "libopus"], video=False),
        make("tone.m4a", ["-c:a", "aac"], video=False),
        make("tone.flac", ["-c:a", "flac"], video=False),
        # Large counts: many tiny pictures and samples.
        make("many.mp4", ["-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-c:a", "aac"], length="20"),
        # Long texts: a title of 60,000 characters.
        make("longtext.mkv", ["-c:v", "mjpeg", "-c:a", "pcm_s16le", "-metadata", "title=" + "T" * 60000]),
        # Deep nesting of tracks: eight of each.
        make("tracks.mkv", ["-map", "0:v", "-map", "1:a"] * 8 + ["-c:v", "mjpeg", "-c:a", "pcm_s16le"]),
    ]
    variable_rate()
    faststart_cut()
    # Cut short, and with bytes overwritten in the middle.
    for path in made[:8]:
        data = open(path, "rb").read()
        base = os.path.splitext(os.path.basename(path))
        open(os.path.join(OUT, base[0] + "-cut" + base[1]), "wb").write(data[: len(data) // 2])
        middle = bytearray(data)
        for i in range(len(middle) // 3, len(middle) // 3 + 64):
            middle[i] ^= 0x5A
        open(os.path.join(OUT, base[0] + "-damaged" + base[1]), "wb").write(bytes(middle))


if __name__ == "__main__":
    main()
