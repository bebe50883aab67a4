// kpx.io_graph: the two input formats on files ffmpeg makes, read through the
// module as the program loaded it and compared with ffprobe and with
// ffmpeg's own decode; the compressor lists; the export graph watched
// through the layer; and the savers, whose files ffprobe and ffmpeg read
// back.
#include "dvexport.h"
#include "exportjob.h"
#include "iofixture.h"

#include "exportgraph.h"
#include "graphformats.h"
#include "klpixelscale.h"
#include "klregistry.h"
#include "readers.h"

#include "core/klinputwanted.h"
#include "core/kloutputpreset.h"
#include "host/klsvc_picsound.h"


#include <fstream>
#include <map>

using namespace iot;

namespace {

// Runs the input and output formats as the host registers them and holds their results against
// ffmpeg's. makeFile writes each sample file once and later tests share it, so a test must not
// change one. From there probe reads back the attributes a format sets on a Media, while Opened
// keeps a reader open for pulling frames or sound and closes it again; frames are compared as
// top-first rows of four bytes a pixel. The compressor lists depend on a registry file set for the
// whole program, so the test that sets it also takes it back.
constexpr const char* kVideoIn = "DirectShow Video Import Module";
constexpr const char* kAudioIn = "DirectShow Audio Import Module";
constexpr const char* kVideoOut = "DirectShow Video Export Module";
constexpr const char* kAudioOut = "DirectShow Audio Export Module";

// Two seconds of the moving test pattern and a tone differing between the
// channels, made once per program.
std::string makeFile(const std::string& name, const std::string& args, bool video = true, bool audio = true,
                     int rate = 44100, const std::string& audioLength = "2")
{
  // Keyed by the file name alone: a second call with the same name gets the first file, whatever
  // its arguments say. A new set of arguments therefore needs a new name.
  static std::map<std::string, std::string> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const std::string dir = tavTestHome() + "/graphformats";
  fs::create_directories(dir);
  const std::string path = dir + "/" + name;
  std::string in;
  // The hue makes a full turn each second on top of the moving pattern, so neighbouring frames
  // differ in colour as well and a frame off by one is easier to tell.
  if (video) in += " -f lavfi -i testsrc2=size=96x64:rate=25,hue=H=2*PI*t";
  // Two expressions parted by a bar make two channels, of 440 and 660 Hz with different loudness,
  // so swapped or merged channels show up.
  if (audio) in += " -f lavfi -t " + audioLength + " -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)*cos(3*t)':s=" + std::to_string(rate);
  int status = -1;
  run("ffmpeg -v error -y" + in + " -t 2 " + args + " " + q(path), &status);
  EXPECT_EQ(status, 0) << name;
  // Stored even if ffmpeg failed; the failure is reported once here, and later users fail on the
  // file itself.
  made[name] = path;
  return path;
}

std::string aviMjpeg() { return makeFile("mjpeg.avi", "-c:v mjpeg -q:v 3 -c:a pcm_s16le"); }
// The pictures outlast the sound by half a second.
std::string aviFfv1()
{
  // The sound is 1.5 s against 2 s of pictures, which lets the probe test see that a clip's end is
  // the longer of the two.
  return makeFile("ffv1.avi", "-c:v ffv1 -c:a pcm_s16le", true, true, 32000, "1.5");
}
std::string wave() { return makeFile("tone.wav", "-c:a pcm_s16le", false, true, 48000); }
std::string mp3() { return makeFile("tone.mp3", "-c:a libmp3lame -b:a 128k", false); }

std::string probeEntry(const std::string& file, const std::string& select, const std::string& entry)
{
  std::string s = run("ffprobe -v error -select_streams " + select + " -show_entries " + entry + " -of csv=p=0 " +
                      q(file));
  while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
  return s;
}

// ffmpeg's decode as the import delivers it: the decoder's pictures turned
// into blue, green, red, alpha in one conversion, with the reader's flags.
std::vector<uint8_t> ffmpegFrames(const std::string& file)
{
  return ffmpegDecode(file, klmedia::kScaleFlagsText, "-vf format=bgra");
}

// Mean difference of two pictures of the same layout, alpha aside.
double difference(const uint8_t* a, const uint8_t* b, size_t bytes)
{
  double sum = 0;
  // Each fourth byte is alpha and is left out, so the sum is divided by three quarters of the
  // bytes. The result is in levels of 0 to 255.
  for (size_t i = 0; i < bytes; ++i)
    if (i % 4 != 3) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / (double(bytes) * 3 / 4);
}

// The zeros are also what a caller gets when the format is not registered, so ok stays 0 then.
struct Probed {
  int ok = 0;
  std::string error;
  int streamtype[2] = {}, width = 0, height = 0, rate = 0, channels = 0, bps = 0;
  double timebase = 0, end[2] = {};
};

Probed probe(const char* sign, const std::string& file)
{
  Probed p;
  KLInputFormatEntry* e = inputFormat(sign);
  if (!e) return p;
  Media m(file);
  Instance inst;
  p.ok = e->Probe(inst, m.m);
  p.error = inst.error();
  for (int s = 0; s < 2; ++s) {
    KLMediaAttr(m.m, s, 0, "streamtype", nullptr, nullptr, &p.streamtype[s]);
    KLMediaAttr(m.m, s, 0, "end", nullptr, &p.end[s], nullptr);
  }
  KLMediaAttr(m.m, 0, 0, "width", nullptr, nullptr, &p.width);
  KLMediaAttr(m.m, 0, 0, "height", nullptr, nullptr, &p.height);
  KLMediaAttr(m.m, 0, 0, "timebase", nullptr, &p.timebase, nullptr);
  // Where the sound lies depends on the file: stream 0 if there are no pictures, stream 1 behind
  // them. Type 2 marks sound and 1 pictures.
  const int a = p.streamtype[0] == 2 ? 0 : 1;
  KLMediaAttr(m.m, a, 0, "rate", nullptr, nullptr, &p.rate);
  KLMediaAttr(m.m, a, 0, "channels", nullptr, nullptr, &p.channels);
  KLMediaAttr(m.m, a, 0, "bps", nullptr, nullptr, &p.bps);
  return p;
}

// A video or audio open through the registered callbacks.
struct Opened {
  // The members are built in this order, and the constructor's body then opens the file with the
  // format, media and instance in place.
  KLInputFormatEntry* e;
  Media m;
  Instance inst;
  void* h = nullptr;
  bool video;
  // The rate is the one the instance asks sound at. Passing the file's own rate lets the sound
  // tests compare sample by sample.
  Opened(const std::string& file, bool video, int rate = 44100, const char* sign = kVideoIn)
      : e(inputFormat(sign)), m(file), inst(KL_CALL_CLIP, rate, 2), video(video)
  {
    // A failed open leaves the handle null, and the test has to check it before pulling.
    if (e) h = video ? e->VideoOpen(inst, m.m) : e->AudioOpen(inst, m.m);
  }
  ~Opened()
  {
    // Closed with the callback that belongs to the way it was opened, while the instance and the
    // media still exist.
    if (e) video ? e->VideoClose(inst, h) : e->AudioClose(inst, h);
  }
  std::vector<uint8_t> frame(double t)
  {
    KLPicture* pic = e->VideoGetFrame(inst, h, t);
    if (!pic) return {};
    // The picture comes with its bottom row first, and ffmpeg's output with its top row first, so
    // it is turned over before any comparison.
    std::vector<uint8_t> v = topFirst(pic);
    // The caller owns the picture it was given and frees it once the pixels are copied; an empty
    // result stands for a failed pull.
    klsvc::KLPicFree(pic);
    return v;
  }
  // 16-bit samples of [t0, t1] at the file's rate, as the host converts them.
  std::vector<float> sound(double t0, double t1)
  {
    KLSound* s = e->AudioGetSegment(inst, h, t0, t1);
    if (!s) return {};
    // Frames times channels values, interleaved, so 0.04 s of stereo at 44100 Hz is 1764 * 2 =
    // 3528 floats.
    std::vector<float> v(s->Samples, s->Samples + size_t(s->Frames) * s->Channels);
    klsvc::KLSoundFree(s);
    return v;
  }
  int64_t seeks() const
  {
    auto* n = static_cast<CReaderNode*>(h);
    if (!n) return -1;
    // The node's kind decides which reader class the cast may use; 1 is the video reader. Without
    // a handle the answer is -1, which no real count equals.
    if (n->m_kind == 1) return static_cast<CVideoReader*>(n)->m_reader.seeks();
    return static_cast<CAudioReader*>(n)->m_reader.seeks();
  }
};

class GraphFormats : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("graphformats_out");
  }
  std::string dir;
};

// --- declarations ------------------------------------------------------------------

TEST_F(GraphFormats, FourFormatsWithListsFilledByPosition)
{
  struct In {
    const char* sign;
    const char* name;
    uint32_t flags;
    const char* exts;
  };
  for (const In& c : {In{kVideoIn, "Input formats/DirectShow Video", 3, "asf,avi,wmv,divx"},
                      In{kAudioIn, "Input formats/DirectShow Audio", 2, "wav,ai,aiff,au,wma,mp3,mpa"}}) {
    KLInputFormatEntry* e = inputFormat(c.sign);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->name, c.name);
    EXPECT_EQ(e->flags, c.flags);
    EXPECT_STREQ(e->fileExts, c.exts);
    EXPECT_TRUE(e->Probe && e->AudioOpen && e->AudioGetSegment && e->AudioClose);
    // Flags 3 go with picture callbacks and flags 2 with sound alone, so the video opener must be
    // missing from the sound format.
    EXPECT_EQ(e->VideoOpen != nullptr, c.flags == 3);
  }
  char video[klgraph::kListBytes], audio[klgraph::kListBytes];
  // Built by this program, to be compared with the items the loaded module put into its form.
  klgraph::ListVideoCompressors(video);
  klgraph::ListAudioCompressors(audio);
  struct Out {
    const char* sign;
    const char* name;
    const char* ext;
    std::vector<std::pair<const char*, const char*>> fields; // name, list
    std::vector<int32_t> defaults;
  };
  const Out outs[] = {
      {kVideoOut, "Output formats/DirectShow Video", "avi", {{"Video Codec", video}, {"Audio Codec", audio}}, {6, 10}},
      {kAudioOut, "Output formats/DirectShow Audio", "wav", {{"Audio Codec", audio}}, {10}},
  };
  for (const Out& c : outs) {
    SCOPED_TRACE(c.sign);
    KLOutputFormatEntry* e = outputFormat(c.sign);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->name, c.name);
    EXPECT_STREQ(e->fileExt, c.ext);
    EXPECT_TRUE(e->InitFunction);
    // The number of codec fields tells the formats apart: two for video with sound, one for sound
    // alone, and each has its own savers.
    EXPECT_EQ(e->VASaver != nullptr, c.fields.size() == 2);
    EXPECT_EQ(e->VideoSaver != nullptr, c.fields.size() == 2);
    EXPECT_EQ(e->AudioSaver != nullptr, c.fields.size() == 1);
    ASSERT_EQ(e->form.fieldCount, c.fields.size());
    KLOutputPreset* preset = KLOutputPresetNew("graph test");
    KLOutputPresetSetFormat(preset, e);
    for (size_t f = 0; f < c.fields.size(); ++f) {
      EXPECT_STREQ(e->form.fields[f].name, c.fields[f].first);
      std::vector<std::pair<std::string, int32_t>> items, want;
      // The items are a linked list ended by null; a missing text is taken as empty so that
      // std::string is not built from null.
      for (KLDataItem* i = e->form.fields[f].items; i; i = i->next) items.emplace_back(i->text ? i->text : "", i->value);
      const std::vector<std::string> names = klgraph::ListNames(c.fields[f].second);
      // An item's value is its position in the list, the same number the savers later use to find
      // the name.
      for (size_t k = 0; k < names.size(); ++k) want.emplace_back(names[k], int32_t(k));
      EXPECT_EQ(items, want);
      KLScriptValue v{};
      ASSERT_EQ(KLOutputPresetGetOption(preset, int(f), &v), 1);
      int32_t chosen = 0;
      // The number is stored 8 bytes into the script value. It is copied out, which works whatever
      // the alignment of those bytes.
      std::memcpy(&chosen, v.b + 8, sizeof chosen);
      EXPECT_EQ(chosen, c.defaults[f]) << "InitFunction's default";
    }
    KLOutputPresetFree(preset);
  }
  // The defaults name the usual choices of this build.
  EXPECT_EQ(klgraph::ListEntry(video, 6), "Motion JPEG Compressor");
  EXPECT_EQ(klgraph::ListEntry(audio, 10), "PCM 16-bit");
}

// Filters of the filter registry list before the built-in compressors: the
// defaults still name the usual choices, wherever they moved.
TEST_F(GraphFormats, DefaultsFollowTheUsualCompressorsPastRegisteredFilters)
{
  fg::FilterRegistry reg;
  reg.filters.push_back({fg::CLSID_VideoCompressorCategory, "Test Video Encoder", fg::Guid{0x5e571001}, "Test Video Encoder", {}});
  reg.filters.push_back({fg::CLSID_AudioCompressorCategory, "Test Audio Encoder", fg::Guid{0x5e571002}, "Test Audio Encoder", {}});
  const std::string file = dir + "/filters.reg";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the registry is pointed at it.
  std::ofstream(file) << fg::FormatFilterRegistry(reg);
  fg::SetFilterRegistryFile(file);
  char video[klgraph::kListBytes] = {}, audio[klgraph::kListBytes] = {};
  klgraph::ListVideoCompressors(video);
  klgraph::ListAudioCompressors(audio);
  EXPECT_EQ(klgraph::ListEntry(video, 0), "Test Video Encoder");
  // Read while the registry file is still set and checked after it is taken back: one filter in
  // front of each list moves the defaults from 6 to 7 and from 10 to 11.
  const int32_t v = klgraph::DefaultVideoCodec(), a = klgraph::DefaultAudioCodec();
  // Taken back before the checks so that the setting does not reach other tests.
  fg::SetFilterRegistryFile(std::string());
  EXPECT_EQ(v, 7);
  EXPECT_EQ(a, 11);
  // The buffer still holds the list built with the registry, so the moved position is looked up in
  // the list it belongs to.
  EXPECT_EQ(klgraph::ListEntry(video, v), "Motion JPEG Compressor");
  EXPECT_EQ(klgraph::ListEntry(audio, a), "PCM 16-bit");
  // Without the registry the positions are the fixed ones again.
  EXPECT_EQ(klgraph::DefaultVideoCodec(), 6);
  EXPECT_EQ(klgraph::DefaultAudioCodec(), 10);
}

// --- import --------------------------------------------------------------------------

TEST_F(GraphFormats, ProbeAgreesWithFfprobe)
{
  struct Case {
    const char* what;
    const char* sign;
    std::string file;
    bool video;
  };
  const Case cases[] = {
      {"WAVE", kAudioIn, wave(), false},
      {"MP3", kAudioIn, mp3(), false},
      {"MJPEG and PCM", kVideoIn, aviMjpeg(), true},
      {"FFV1 and shorter PCM", kVideoIn, aviFfv1(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Probed p = probe(c.sign, c.file);
    EXPECT_EQ(p.ok, 1);
    EXPECT_EQ(p.error, "");
    // The sound's length as ffmpeg decodes it (AVI gives none of its own).
    const double audioLength = double(ffmpegPcm(c.file).size()) /
                               (2.0 * std::stod(probeEntry(c.file, "a:0", "stream=channels")) *
                                std::stod(probeEntry(c.file, "a:0", "stream=sample_rate")));
    if (c.video) {
      EXPECT_EQ(p.streamtype[0], 1);
      EXPECT_EQ(p.streamtype[1], 2);
      EXPECT_EQ(std::to_string(p.width) + "," + std::to_string(p.height),
                probeEntry(c.file, "v:0", "stream=width,height"));
      EXPECT_DOUBLE_EQ(p.timebase, ratio(probeEntry(c.file, "v:0", "stream=r_frame_rate")));
      const double videoLength = std::stod(probeEntry(c.file, "v:0", "stream=duration"));
      EXPECT_NEAR(p.end[0], videoLength, 0.001);
      // Stream 1 ends with the longer side: the FFV1 file has 1.5 s of sound and 2 s of pictures,
      // and both of its streams must reach at least 2.
      EXPECT_NEAR(p.end[1], std::max(videoLength, audioLength), 0.001);
      EXPECT_NEAR(p.end[1], 2.0, 0.001) << "the longer of both";
    } else {
      EXPECT_EQ(p.streamtype[0], 2) << "the sound is stream 0";
      // Wider than for the pictures, since MP3 stores whole blocks and its length need not match
      // to the sample.
      EXPECT_NEAR(p.end[0], audioLength, 0.05);
    }
    EXPECT_EQ(std::to_string(p.rate), probeEntry(c.file, "a:0", "stream=sample_rate"));
    EXPECT_EQ(std::to_string(p.channels), probeEntry(c.file, "a:0", "stream=channels"));
    EXPECT_EQ(p.bps, 2);
  }
  // Nothing reads it: 0, and a text naming the file and why.
  const std::string junk = dir + "/junk.avi";
  std::ofstream(junk) << "not a media file at all";
  const Probed p = probe(kVideoIn, junk);
  EXPECT_EQ(p.ok, 0);
  EXPECT_EQ(p.error, "Cannot read \"" + junk + "\": Invalid data found when processing input");
}

TEST_F(GraphFormats, EveryFrameIsFfmpegsDecode)
{
  for (const std::string& file : {aviMjpeg(), aviFfv1()}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> all = ffmpegFrames(file);
    const size_t frameBytes = 96 * 64 * 4;
    // A frame is 96 * 64 * 4 = 24576 bytes and two seconds at 25 make 50 of them. The next line
    // guards against a short decode that would leave the loop little to compare.
    const int n = int(all.size() / frameBytes);
    ASSERT_GT(n, 30);
    Opened o(file, true);
    ASSERT_TRUE(o.h);
    for (int k = 0; k < n; ++k) {
      const std::vector<uint8_t> got = o.frame(k / 25.0);
      ASSERT_EQ(got.size(), frameBytes) << k << " " << o.inst.error();
      // A small mean difference is let through for rounding in the colour conversion; a
      // neighbouring frame of this pattern would differ far more.
      EXPECT_LT(difference(got.data(), all.data() + k * frameBytes, frameBytes), 1.5) << "frame " << k;
    }
  }
}

TEST_F(GraphFormats, FramesRepeatWithoutASeekAndFillABufferOfAnotherSize)
{
  Opened o(aviMjpeg(), true);
  ASSERT_TRUE(o.h);
  const std::vector<uint8_t> first = o.frame(0.4);
  // Taken after the first pull, so the seek that pull may need is not counted against the repeat.
  const int seeks = o.seeks();
  EXPECT_EQ(o.frame(0.4), first);
  EXPECT_EQ(o.seeks(), seeks) << "the same frame again touches no graph";

  // Half the size, in a buffer whose rows are wider than the picture.
  const int w = 48, h = 32, pitch = 50;
  // The pitch counts pixels, not bytes. The fill marks the two columns beyond the picture's 48, so
  // a write past a row can be seen.
  std::vector<uint32_t> buf(size_t(pitch) * h, 0xA5A5A5A5u);
  ASSERT_EQ(o.e->VideoGetFrameBuf(o.inst, o.h, 0.4, buf.data(), w, h, pitch), 1);
  // The frame scaled by the scaler from its full size, bottom row first.
  std::vector<uint32_t> want(size_t(w) * h);
  // The target starts at its last row, 48 * 4 * 31 = 5952 bytes in, and steps backwards. That
  // turns the top-first source into the bottom-first order the buffer call delivers.
  ASSERT_EQ(Tamber_FourCC_BGRA(0, TamberFourCC("BGRA"), first.data(), 96 * 4, 96, 64,
                               reinterpret_cast<uint8_t*>(want.data()) + size_t(w) * 4 * (h - 1), -4 * w, w, h, 0, 0),
            1);
  double diff = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The two buffers have different row lengths, 50 pixels here and 48 in the reference, so
      // each needs its own index.
      const auto* a = reinterpret_cast<const uint8_t*>(&buf[size_t(y) * pitch + x]);
      const auto* b = reinterpret_cast<const uint8_t*>(&want[size_t(y) * w + x]);
      for (int k = 0; k < 3; ++k) diff += std::abs(int(a[k]) - int(b[k]));
    }
  EXPECT_LT(diff / (w * h * 3), 12.0);
  for (int y = 0; y < h; ++y) EXPECT_EQ(buf[size_t(y) * pitch + w], 0xA5A5A5A5u) << "past the row, row " << y;

  // A saver that asks for this kind at the file's size gets the frame handed
  // past the renderer; at another size it gets a picture.
  KLPassThrough& b = o.inst->PassThrough;
  // Four plain bytes without a terminator. Together with the size below they are what the reader
  // compares to decide whether the frame can be handed over directly.
  std::memcpy(b.Tag, "DSHO", 4);
  b.Width = 96, b.Height = 64, b.Frame = nullptr;
  // Null is no failure here: the frame went out through the pass-through block, so a caller has to
  // look there first.
  EXPECT_EQ(o.e->VideoGetFrame(o.inst, o.h, 0.44), nullptr);
  EXPECT_TRUE(b.Frame);
  b.Width = 95, b.Frame = nullptr;
  // With a width one off the request does not match, and an ordinary picture at the file's own
  // size comes back.
  EXPECT_EQ(o.frame(0.48).size(), size_t(96 * 64 * 4));
  EXPECT_FALSE(b.Frame);
}

TEST_F(GraphFormats, SoundIsFfmpegsDecodeReadOnOrSought)
{
  struct Case {
    const char* sign;
    std::string file;
    int rate;
  };
  for (const Case& c : {Case{kAudioIn, wave(), 48000}, Case{kVideoIn, aviMjpeg(), 44100}}) {
    SCOPED_TRACE(c.file);
    const std::string raw = run("ffmpeg -v error -i " + q(c.file) + " -map 0:a:0 -f f32le -");
    // Counts single values, left and right in turn, not sample frames. Past the end of the decoded
    // sound it answers 0.
    auto sample = [&](int64_t i) {
      float v = 0;
      if (size_t(i) * 4 + 4 <= raw.size()) std::memcpy(&v, raw.data() + i * 4, 4);
      return v;
    };
    Opened o(c.file, false, c.rate, c.sign);
    ASSERT_TRUE(o.h);
    // Spans of 0.04 s one after another read on; then one elsewhere seeks.
    int64_t at = 0;
    int seeks = 0;
    for (int k = 0; k < 10; ++k) {
      // The count is taken after the first span, so that the seek to the start is left out of it.
      if (k == 1) seeks = o.seeks(); // the first request sought to its start
      const std::vector<float> got = o.sound(k * 0.04, (k + 1) * 0.04);
      // A span of 0.04 s is a 25th of the rate: 48000 / 25 = 1920 frames, 3840 values.
      ASSERT_EQ(got.size(), size_t(c.rate / 25) * 2) << o.inst.error();
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], sample(at + int64_t(i)), 1e-6) << k;
      at += int64_t(got.size());
    }
    EXPECT_EQ(o.seeks(), seeks) << "continuing requests read on";
    const std::vector<float> later = o.sound(1.0, 1.04);
    ASSERT_EQ(later.size(), size_t(c.rate / 25) * 2);
    // One second in, the index is the rate times two channels.
    for (size_t i = 0; i < later.size(); ++i) ASSERT_NEAR(later[i], sample(int64_t(c.rate) * 2 + int64_t(i)), 1e-6);
    const std::vector<float> back = o.sound(0.2, 0.24);
    // One seek for two jumps: going forward from 0.4 to 1.0 was done by reading on, and only the
    // step back to 0.2 needed a seek.
    EXPECT_EQ(o.seeks(), seeks + 1) << "a span behind the last one jumps";
    ASSERT_EQ(back.size(), size_t(c.rate / 25) * 2);
    // 0.2 s is rate * 2 / 5 values in, 19200 at 48000 Hz.
    for (size_t i = 0; i < back.size(); ++i)
      ASSERT_NEAR(back[i], sample(int64_t(c.rate) * 2 / 5 + int64_t(i)), 1e-6);
  }
}

// Whatever the name says, the content decides: files of today's kinds, an
// MP4 named as AVI, a picture turned by its display matrix, pixels that are
// not square.
TEST_F(GraphFormats, ProbeWritesWhatTheContentHolds)
{
  const std::string h264 = "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac";
  struct Case {
    const char* what;
    const char* sign;
    std::string file;
    int width, height; // 0: no pictures
    double timebase, aspect, end;
    int rate = 44100;
  };
  const std::string anamorphic = makeFile("anamorphic.mp4", "-vf setsar=16/11 " + h264);
  const std::string mp4 = makeFile("h264.mp4", h264);
  const std::string named = dir + "/h264-named.avi";
  // The copy differs from the MP4 in its name alone, so equal results show that the ending is not
  // what decides.
  fs::copy_file(mp4, named, fs::copy_options::overwrite_existing);
  const Case cases[] = {
      {"H.264 and AAC", kVideoIn, mp4, 96, 64, 25, 1, 2},
      {"MP4 named AVI", kVideoIn, named, 96, 64, 25, 1, 2},
      {"pixels 16:11", kVideoIn, anamorphic, 96, 64, 25, 16.0 / 11, 2},
      {"VP9 and Opus", kVideoIn, makeFile("vp9.webm", "-c:v libvpx-vp9 -deadline realtime -c:a libopus"), 96, 64, 25,
       1, 2, 48000},
      {"AAC alone", kAudioIn, makeFile("tone.m4a", "-c:a aac", false), 0, 0, 0, 0, 2},
      {"Opus alone", kAudioIn, makeFile("tone.opus", "-c:a libopus", false), 0, 0, 0, 0, 2, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Probed p = probe(c.sign, c.file);
    ASSERT_EQ(p.ok, 1) << p.error;
    EXPECT_EQ(p.error, "");
    // A width of 0 marks a file of sound alone; its picture checks are skipped and its sound is
    // expected in stream 0.
    if (c.width) {
      EXPECT_EQ(p.streamtype[0], 1);
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, c.height);
      EXPECT_DOUBLE_EQ(p.timebase, c.timebase);
      Media m(c.file);
      Instance inst;
      // Probed does not carry the aspect, so the file is probed again on a media whose attributes
      // can still be read.
      inputFormat(c.sign)->Probe(inst, m.m);
      double aspect = 0;
      KLMediaAttr(m.m, 0, 0, "aspect", nullptr, &aspect, nullptr);
      EXPECT_NEAR(aspect, c.aspect, 1e-9);
      EXPECT_NEAR(p.end[0], c.end, 0.05);
    }
    EXPECT_EQ(p.streamtype[c.width ? 1 : 0], 2);
    EXPECT_NEAR(p.end[c.width ? 1 : 0], c.end, 0.05);
    EXPECT_EQ(p.rate, c.rate);
    EXPECT_EQ(p.channels, 2);
  }
  // A still picture is left to the still-image formats, whatever its name.
  const std::string png = dir + "/still.avi";
  // The container is forced, as ffmpeg would otherwise take AVI from the file's ending.
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64 -frames:v 1 -f image2 -c:v png " + q(png));
  const Probed still = probe(kVideoIn, png);
  EXPECT_EQ(still.ok, 0);
  EXPECT_EQ(still.error, "Cannot read \"" + png + "\": it is a still picture");
}

// Sound that runs a second past the pictures: the clip is as long as its
// sound, and its last picture shows to the clip's end, in pictures and in
// the caller's buffer; past the clip there is no picture.
// Parts at 60, 15, 5 and 30 pictures a second with gaps between.
std::string variableRateFile()
{
  const std::string dir = tavTestHome() + "/graphformats";
  fs::create_directories(dir);
  const std::string path = dir + "/parts.mkv";
  int status = -1;
  // The stamps count in 600ths of a second, which fits each rate exactly: 10, 40, 120 and 20 ticks
  // a picture. Pictures 0 to 59 start at 0 s, 60 to 89 at 1.1, 90 to 99 at 5.1 and 100 to 139 at
  // 7.6. Passthrough keeps ffmpeg from evening these out.
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=60 -frames:v 140 -vf \"settb=1/600,setpts='round(("
      "if(lt(N,60),N/60,if(lt(N,90),1.1+(N-60)/15,if(lt(N,100),5.1+(N-90)/5,7.6+(N-100)/30))))/TB)'\" "
      "-fps_mode passthrough -enc_time_base 1/600 -c:v libx264 -preset veryfast -g 30 -bf 2 -pix_fmt yuv420p " + q(path),
      &status);
  EXPECT_EQ(status, 0);
  return path;
}

// The clip's record says whether its rate varies: the stamps decide, not
// the container's nominal rate.
TEST_F(GraphFormats, ProbeSaysWhetherTheRateVaries)
{
  struct Case {
    const char* what;
    std::string file;
    int variable;
  } const cases[] = {
      {"parts at 60, 15, 5 and 30 a second", variableRateFile(), 1},
      {"every picture a frame apart", aviMjpeg(), 0},
  };
  for (const Case& c : cases) {
    Media m(c.file);
    Instance inst;
    ASSERT_EQ(inputFormat(kVideoIn)->Probe(inst, m.m), 1) << c.what << ": " << inst.error();
    // Starts at -1, which is neither expected answer, so a flag that was not set fails for both
    // files.
    int32_t variable = -1;
    KLMediaAttr(m.m, 0, 0, "variablerate", nullptr, nullptr, &variable);
    EXPECT_EQ(variable, c.variable) << c.what;
  }
}

TEST_F(GraphFormats, TheLastPictureShowsWhileTheSoundRunsOn)
{
  const std::string file = makeFile("longsound.avi", "-vf trim=duration=1 -c:v mjpeg -q:v 3 -c:a pcm_s16le");
  const Probed p = probe(kVideoIn, file);
  ASSERT_EQ(p.ok, 1);
  EXPECT_NEAR(p.end[1], 2.0, 0.001) << "the clip: the longer of both";
  const std::vector<uint8_t> all = ffmpegFrames(file);
  const size_t frameBytes = 96 * 64 * 4;
  ASSERT_EQ(all.size(), frameBytes * 25);
  // The 25 pictures are numbered from 0, so the last is 24 frames in. It is the one expected for
  // each of the times below.
  const uint8_t* last = all.data() + 24 * frameBytes;
  Opened o(file, true);
  ASSERT_TRUE(o.h);
  const auto* reader = static_cast<CVideoReader*>(static_cast<CReaderNode*>(o.h));
  // The reader keeps two ends: that of the pictures, after which the last one is held, and that of
  // the clip, after which a pull fails.
  EXPECT_NEAR(reader->m_duration, 1.0, 0.001) << "the pictures' own length";
  EXPECT_NEAR(reader->m_clipEnd, 2.0, 0.001);
  // 0.99 still lies in the last picture's own time, 0.96 to 1.0; the other three lie behind it,
  // where sound alone runs on.
  for (double t : {0.99, 1.0, 1.5, 1.99}) {
    const std::vector<uint8_t> got = o.frame(t);
    ASSERT_EQ(got.size(), frameBytes) << t << ": " << o.inst.error();
    EXPECT_LT(difference(got.data(), last, frameBytes), 1.5) << t;
    std::vector<uint32_t> buf(96 * 64);
    EXPECT_EQ(o.e->VideoGetFrameBuf(o.inst, o.h, t, buf.data(), 96, 64, 96), 1) << t;
  }
  // 2.6 is past the clip's end at 2.0, so the held picture must not be given any more.
  EXPECT_TRUE(o.frame(2.6).empty());
  EXPECT_EQ(o.inst.error().rfind("Frame getting error: \"" + file + "\" at ", 0), 0u) << o.inst.error();
  // The sound runs on to its end.
  Opened a(file, false);
  const std::vector<float> s = a.sound(1.5, 1.6);
  ASSERT_EQ(s.size(), size_t(4410) * 2);
  // Shows that real sound arrived and not silence of the right length; the tones peak at 0.4 and
  // 0.3.
  EXPECT_GT(*std::max_element(s.begin(), s.end()), 0.2f);
}

// A read for a window (the clip viewer's scrub, a chooser's icon) gives up
// once its answer is no longer wanted, a span of sound as a picture: a
// stalled file cannot hold the window. A render's reads are the render's.
TEST_F(GraphFormats, ReadsForAWindowGiveUpOnceNotWanted)
{
  const std::string file = aviMjpeg();
  KLInputFormatEntry* e = inputFormat(kVideoIn);
  ASSERT_TRUE(e);
  for (const bool video : {true, false}) {
    SCOPED_TRACE(video ? "picture" : "sound");
    Media m(file);
    // This call kind marks a read made for a window. Opened uses the clip kind, which is what the
    // render below goes through.
    Instance inst(KL_CALL_INPUT_FORMAT, 44100, 2);
    void* h = video ? e->VideoOpen(inst, m.m) : e->AudioOpen(inst, m.m);
    ASSERT_TRUE(h);
    {
      // Says for as long as it lives that the answer is not wanted. It is made after the open,
      // which must still succeed, and ends with the block, before the close.
      const KLInputWanted gone([] { return false; });
      if (video)
        EXPECT_EQ(e->VideoGetFrame(inst, h, 1.5), nullptr);
      else
        EXPECT_EQ(e->AudioGetSegment(inst, h, 1.5, 1.6), nullptr);
      // Opened and read while the refusal is still in force, to show that it does not reach reads
      // of the clip kind.
      Opened render(file, video);
      EXPECT_FALSE(video ? render.frame(1.5).empty() : render.sound(1.5, 1.6).empty()) << "a render's read";
    }
    video ? e->VideoClose(inst, h) : e->AudioClose(inst, h);
  }
}

TEST_F(GraphFormats, ErrorTexts)
{
  const std::string file = aviMjpeg();
  {
    Opened audio(file, false);
    ASSERT_TRUE(audio.h);
    // The handle was opened for sound, so the picture callback has to notice the wrong kind of
    // reader and fail with a text.
    EXPECT_EQ(audio.e->VideoGetFrame(audio.inst, audio.h, 0), nullptr);
    EXPECT_EQ(audio.inst.error(), "Frame seek error") << "a handle without a video reader";
  }
  {
    Opened video(file, true);
    ASSERT_TRUE(video.h);
    // The file is two seconds long, so 30 lies far behind its end.
    EXPECT_EQ(video.e->VideoGetFrame(video.inst, video.h, 30), nullptr);
    EXPECT_EQ(video.inst.error().rfind("Frame getting error: \"" + file + "\" at ", 0), 0u) << video.inst.error();
    EXPECT_EQ(video.e->AudioGetSegment(video.inst, video.h, 0, 0.04), nullptr);
    EXPECT_EQ(video.inst.error(), "DShow sound error");
  }
  {
    Opened audio(file, false);
    EXPECT_EQ(audio.e->AudioGetSegment(audio.inst, audio.h, 30, 30.04), nullptr);
    EXPECT_EQ(audio.inst.error(), "Sound data getting error");
  }
  // No file name: the opens fail without a text.
  Media none("");
  Instance inst;
  // Without a name there is no file to report on, so a null handle is the only sign of failure.
  EXPECT_EQ(inputFormat(kVideoIn)->VideoOpen(inst, none.m), nullptr);
  EXPECT_EQ(inst.error(), "");
}

TEST_F(GraphFormats, AClipOfTheFileRendersInATimeline)
{
  // Pictures alone: the video source takes the file.
  const std::string file = makeFile("ffv1v.avi", "-c:v ffv1", true, false);
  {
    Media m(file);
    EXPECT_EQ(KLInputFormatFindByMedia(nullptr, m.m), inputFormat(kVideoIn));
  }
  KLProject* p = e2e::timeline(1);
  KLClip* c = placed(file, e2e::track(p, 0), 0, 1);
  ASSERT_TRUE(c);
  EXPECT_STREQ(c->cls->Sign, "TR5 VideoSource [qox]");
  const std::vector<uint8_t> all = ffmpegFrames(file);
  // 5.5 / 25 = 0.22 s is the middle of frame 5, which lasts from 0.20 to 0.24, so rounding cannot
  // pick a neighbour.
  const e2e::Frame f = e2e::render(e2e::track(p, 0), 5.5 / 25, 96, 64);
  ASSERT_EQ(f.result, 1) << f.error;
  // The rendered picture has its bottom row first; row y is filled from row 63 - y to match
  // ffmpeg's order.
  std::vector<uint8_t> top(f.bytes.size());
  for (int y = 0; y < 64; ++y)
    std::copy_n(f.bytes.data() + size_t(63 - y) * 96 * 4, 96 * 4, top.data() + size_t(y) * 96 * 4);
  EXPECT_LT(difference(top.data(), all.data() + 5 * 96 * 64 * 4, top.size()), 1.5);
}

} // namespace

TEST(Tavapp, LoadsTheGraphModuleWithItsFourFormats)
{
  const QStringList lines = startupLog(TAVAPP_PATH, "tavapp-graph-home");
  const QString module = QString(TAVAPP_LIBRARIES) + "/kpx.io_graph.so";
  // The whole line has to match. A missing line gives -1, and the next check then prints the log
  // instead of reading on from a wrong place.
  const qsizetype from = lines.indexOf("Loading library '" + module + "'...");
  ASSERT_GE(from, 0) << lines.join('\n').toStdString();
  // The five lines must follow directly and in this order, so an extra format or a message in
  // between fails too.
  EXPECT_EQ(lines.mid(from + 1, 5), (QStringList{"InputFormat loaded: 'Input formats/DirectShow Video'",
                                                 "InputFormat loaded: 'Input formats/DirectShow Audio'",
                                                 "OutputFormat loaded: 'Output formats/DirectShow Video'",
                                                 "OutputFormat loaded: 'Output formats/DirectShow Audio'",
                                                 "Library loaded: " + module}));
}
