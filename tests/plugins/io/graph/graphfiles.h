#pragma once
// Files the graph tests read, made once per test program by ffmpeg in the
// test's home, and ffprobe and ffmpeg as the independent readers.
#include "dvavifile.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace gf {

using dvavi::run;
inline std::string q(const std::string& p) { return dvavi::quoted(p); }

inline const std::string& dir()
{
  static const std::string d = [] {
    const std::string p = tavTestHome() + "/graphfiles";
    std::filesystem::create_directories(p);
    return p;
  }();
  return d;
}

// Two seconds of ffmpeg's moving test pattern and a tone that differs between
// the channels, written with the arguments given; made once per program.
inline std::string make(const std::string& name, const std::string& args, bool video = true, bool audio = true,
                        const std::string& size = "176x144", int rate = 44100)
{
  static std::map<std::string, std::string> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const std::string path = dir() + "/" + name;
  std::string in;
  if (video) in += " -f lavfi -i testsrc2=size=" + size + ":rate=25,hue=H=2*PI*t";
  if (audio) in += " -f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)*cos(3*t)':s=" + std::to_string(rate);
  int status = -1;
  run("ffmpeg -v error -y" + in + " -t 2 " + args + " " + q(path), &status);
  EXPECT_EQ(status, 0) << name;
  made[name] = path;
  return path;
}

inline std::string aviMjpeg() { return make("mjpeg.avi", "-c:v mjpeg -q:v 3 -c:a pcm_s16le"); }
inline std::string asf() { return make("clip.asf", "-c:v wmv2 -c:a wmav2 -b:a 64k"); }
inline std::string mpegPs() { return make("clip.mpg", "-c:v mpeg1video -b:v 800k -c:a mp2 -f mpeg"); }
inline std::string wave() { return make("tone.wav", "-c:a pcm_s16le", false, true, "", 48000); }
inline std::string aiff() { return make("tone.aiff", "", false); }
inline std::string au() { return make("tone.au", "", false); }
inline std::string mp3() { return make("tone.mp3", "-c:a libmp3lame -b:a 128k", false); }
inline std::string dvType2()
{
  return make("dv2.avi", "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ar 48000", true, true, "720x576", 48000);
}
inline std::string dvType1()
{
  static const std::string path = [] {
    const std::string p = dir() + "/dv1.avi";
    const std::string dif = dvavi::makeDv(dir() + "/dv1.dif", 12, dvavi::Pal, 48000);
    EXPECT_FALSE(dif.empty());
    EXPECT_TRUE(dvavi::write(p, dvavi::framesOf(dif), {}));
    return p;
  }();
  return path;
}

// ffprobe's view of the first video or audio stream ("v" or "a").
inline std::map<std::string, std::string> probe(const std::string& file, const char* kind)
{
  std::map<std::string, std::string> m;
  const std::string out = run(std::string("ffprobe -v error -count_frames -select_streams ") + kind +
                              ":0 -show_entries stream=width,height,r_frame_rate,nb_read_frames,sample_rate,"
                              "channels,duration -of default=nw=1 " +
                              q(file));
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = out.substr(at, nl - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

inline double ratio(const std::string& r)
{
  const size_t slash = r.find('/');
  return slash == std::string::npos ? std::stod(r) : std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
}

// ffmpeg's decode of the first video stream in a pixel format ("uyvy422"),
// converted with the layer's scaler flags.
inline std::vector<uint8_t> ffmpegFrames(const std::string& file, const char* pixfmt, const char* swsFlags)
{
  const std::string out = run("ffmpeg -v error -i " + q(file) + " -map 0:v:0 -fps_mode passthrough -sws_flags " +
                              swsFlags + " -pix_fmt " + pixfmt + " -f rawvideo -");
  return std::vector<uint8_t>(out.begin(), out.end());
}

// ffmpeg's decode of the first sound stream as 16-bit interleaved samples.
inline std::vector<uint8_t> ffmpegPcm(const std::string& file)
{
  const std::string out = run("ffmpeg -v error -i " + q(file) + " -map 0:a:0 -f s16le -");
  return std::vector<uint8_t>(out.begin(), out.end());
}

} // namespace gf
