// The MPEG audio encoder filter: input rules, parameters and settings,
// persistence, format changes inside the stream, and real Layer I and
// Layer II streams read back by ffprobe and ffmpeg.
#include "command.h"
#include "stopstream.h"
#include "testhome.h"
#include "tonepress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace enctest;

namespace {

// Each test starts with an unconnected encoder in the graph. The usual order is connect,
// connectOutput, then the settings, then Run: connecting the input resets the settings record, and
// the setters refuse to work while the graph runs.
class Tonepress : public ::testing::Test {
protected:
  void SetUp() override
  {
    encoder = makeTonepress();
    ASSERT_TRUE(encoder) << "bin/filters/tonepress.so";
    graph.AddFilter(encoder, "encoder");
  }
  // Can be called again, as the earlier source leaves the graph first. The result is returned and
  // not asserted, because some inputs are meant to be refused.
  HRESULT connect(int rate, int channels, int bits = 16)
  {
    if (source) graph.RemoveFilter(source.get());
    source = std::make_shared<PushSource>(pcmType(rate, channels, bits));
    graph.AddFilter(source, "source");
    return graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr);
  }
  // Makes a new sink each time, so its bytes and its count of stream ends belong to one run. The
  // ASSERT leaves only this helper; the calling test goes on after a failure unless it checks for
  // one.
  void connectOutput()
  {
    sink = std::make_shared<MemorySink>();
    graph.AddFilter(sink, "sink");
    ASSERT_EQ(graph.ConnectDirect(encoder->GetPin(1), sink->pin(), nullptr), S_OK);
  }
  Ref<IMpegAudioEncoderSettings> settings() { return {encoder.get(), IID_IMpegAudioEncoderSettings}; }
  Ref<IMpegAudioEncoderParams> params() { return {encoder.get(), IID_IMpegAudioEncoderParams}; }
  std::vector<uint8_t> record()
  {
    std::vector<uint8_t> r(kAudioSettingsSize);
    settings()->GetSettings(r.data());
    return r;
  }

  FilterGraph graph;
  FilterPtr encoder;
  std::shared_ptr<PushSource> source;
  std::shared_ptr<MemorySink> sink;
};

// Interleaved 16-bit PCM: a tone of its own on each channel.
std::vector<uint8_t> tones(int rate, int channels, double seconds, double left = 440, double right = 1000)
{
  const size_t n = size_t(rate * seconds);
  std::vector<uint8_t> out(n * size_t(channels) * 2);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) {
      const double f = c == 0 ? left : right;
      // A peak of 12000 stays well below the 32767 of a 16-bit sample, which leaves room for the
      // coder's errors. The two bytes are stored low one first, whatever the byte order of the
      // machine.
      const auto v = int16_t(std::lround(12000 * std::sin(2 * M_PI * f * double(i) / rate)));
      out[(i * size_t(channels) + size_t(c)) * 2] = uint8_t(v);
      out[(i * size_t(channels) + size_t(c)) * 2 + 1] = uint8_t(uint16_t(v) >> 8);
    }
  return out;
}

// The power of one frequency in a channel of interleaved PCM (Goertzel).
double power(const std::vector<int16_t>& pcm, int channels, int channel, int rate, double f)
{
  const double k = 2 * std::cos(2 * M_PI * f / rate);
  double s1 = 0, s2 = 0;
  // Starts at the wanted channel and steps over the others, so a single channel enters the filter.
  for (size_t i = size_t(channel); i < pcm.size(); i += size_t(channels)) {
    const double s = pcm[i] + k * s1 - s2;
    s2 = s1, s1 = s;
  }
  // The power follows from the last two states alone, with no need for the phase.
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Reads what ffmpeg writes to standard output. An odd last byte would be dropped by the division,
// and the plain copy takes the machine to be little-endian, like the s16le asked for.
std::vector<int16_t> decode(const std::string& file, int channels)
{
  const std::string raw = command::run("ffmpeg -v error -i " + command::quoted(file) + " -ac " +
                                       std::to_string(channels) + " -f s16le -");
  std::vector<int16_t> pcm(raw.size() / 2);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  return pcm;
}

} // namespace

TEST_F(Tonepress, InputRules)
{
  struct Case {
    int rate, channels, bits, frequencies;
    bool taken;
  };
  // The frequencies column is a mask. With 5, bits 0 and 2, 48000 Hz is taken and 44100 Hz
  // refused; with 1, bit 0 alone, 32000 Hz is taken. A rate of 22050 Hz is refused even with all
  // three bits set.
  const Case cases[] = {
      {22050, 2, 16, 7, false}, {44100, 2, 16, 5, false}, {48000, 2, 16, 5, true}, {32000, 1, 16, 1, true},
      {44100, 2, 8, 7, false},  {44100, 3, 16, 7, false}, {44100, 1, 16, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch " << c.bits << " bits");
    // The old source has to go before SetParam, which denies a change of the frequencies while an
    // input is connected. The reset keeps connect from removing the same source again.
    if (source) graph.RemoveFilter(source.get());
    source.reset();
    ASSERT_EQ(params()->SetParam(kAudioParamFrequencies, c.frequencies), S_OK);
    // Fills the record with a pattern the defaults do not have, so a connection that left it
    // untouched would fail the comparison below.
    std::vector<uint8_t> odd(kAudioSettingsSize, 0x55);
    settings()->SetSettings(odd.data());
    EXPECT_EQ(succeeded(connect(c.rate, c.channels, c.bits)), c.taken);
    if (c.taken) {
      std::vector<uint8_t> defaults(kAudioSettingsSize);
      settings()->GetDefaultSettings(1, defaults.data());
      // The encoder made at connection runs a mono input in mode 3.
      if (c.channels == 1) defaults[0] = 3;
      EXPECT_EQ(record(), defaults) << "connecting resets to the default type";
    }
  }
  MediaType other = pcmType(44100, 2, 16);
  other.subtype = MEDIASUBTYPE_MPEG1Audio;
  // S_FALSE is a success code to the usual macros, so the refusal is compared exactly rather than
  // tested with failed.
  EXPECT_EQ(encoder->GetPin(0)->QueryAccept(other), S_FALSE);
}

// Goes through three states in order, unconnected, connected and running, and checks what may be
// set in each.
TEST_F(Tonepress, ParametersAndSetters)
{
  auto p = params();
  auto s = settings();
  int32_t v = -1;
  EXPECT_EQ(p->GetParam(kAudioParamFrequencies, &v), S_OK);
  EXPECT_EQ(v, 7);
  // 8 is bit 3, outside the three frequency bits. The two calls after it try a parameter that can
  // only be read and an id that takes no value.
  EXPECT_EQ(p->SetParam(kAudioParamFrequencies, 8), E_INVALIDARG);
  EXPECT_EQ(p->SetParam(kAudioParamInputConnected, 1), E_INVALIDARG);
  EXPECT_EQ(p->SetParam(2, 1), E_INVALIDARG);
  ASSERT_EQ(connect(48000, 2), S_OK);
  // 3 is a valid mask, so the refusal comes from the connected input and not from the value.
  EXPECT_EQ(p->SetParam(kAudioParamFrequencies, 3), E_ACCESSDENIED);
  EXPECT_EQ(p->GetParam(kAudioParamInputConnected, &v), S_OK);
  EXPECT_EQ(v, 1);
  // Holds a setter as a member pointer with the ends of its range, so one loop can try the values
  // at and just beyond both ends: for SetMode these are -1, 0, 3 and 4.
  struct Setter {
    HRESULT (IMpegAudioEncoderSettings::*set)(int32_t);
    int32_t lowest, highest;
  };
  // SetBitrateIndex refuses 0, although a stored record of zeros, saved before any connection,
  // does load.
  for (const Setter& t : {Setter{&IMpegAudioEncoderSettings::SetMode, 0, 3},
                          Setter{&IMpegAudioEncoderSettings::SetLayer, 1, 2},
                          Setter{&IMpegAudioEncoderSettings::SetBitrateIndex, 1, 14}}) {
    EXPECT_EQ((s.get()->*t.set)(t.lowest - 1), E_INVALIDARG);
    EXPECT_EQ((s.get()->*t.set)(t.lowest), S_OK);
    EXPECT_EQ((s.get()->*t.set)(t.highest), S_OK);
    EXPECT_EQ((s.get()->*t.set)(t.highest + 1), E_INVALIDARG);
  }
  EXPECT_EQ(s->SetOption(-7), S_OK) << "any value";
  connectOutput();
  ASSERT_EQ(graph.Run(), S_OK);
  // The record is the filter's own, so SetSettings below can refuse it only because the graph is
  // running.
  std::vector<uint8_t> r = record();
  EXPECT_EQ(s->SetMode(0), E_UNEXPECTED);
  EXPECT_EQ(s->SetLayer(2), E_UNEXPECTED);
  EXPECT_EQ(s->SetBitrateIndex(5), E_UNEXPECTED);
  EXPECT_EQ(s->SetOption(0), E_UNEXPECTED);
  EXPECT_EQ(s->SetSettings(r.data()), E_UNEXPECTED);
  EXPECT_EQ(s->ResetSettings(1), E_UNEXPECTED);
  // These two parameters are the exception: they can be set with the input connected and the graph
  // running.
  for (uint32_t id : {kAudioParamSampleEvent, kAudioParamPageControl}) {
    EXPECT_EQ(p->SetParam(id, 2), S_OK) << id << " any time";
    EXPECT_EQ(p->GetParam(id, &v), S_OK);
    EXPECT_EQ(v, 2);
  }
  graph.Stop();
}

TEST_F(Tonepress, PersistenceKeepsTheRecordAndTheFrequencies)
{
  // The values differ from those of a new filter, where the frequencies are 7, so finding them in
  // the second filter proves that they came through the stream.
  ASSERT_EQ(params()->SetParam(kAudioParamFrequencies, 5), S_OK);
  ASSERT_EQ(settings()->SetLayer(1), S_OK);
  ASSERT_EQ(settings()->SetBitrateIndex(14), S_OK);
  Ref<IPersistStream> persist(encoder.get(), IID_IPersistStream);
  uint64_t size = 0;
  persist->GetSizeMax(&size);
  // GetSizeMax gives an upper bound; the stream written below is much shorter, 64 bytes.
  EXPECT_EQ(size, 984u);
  MemoryStream stream;
  ASSERT_EQ(persist->Save(&stream, true), S_OK);
  EXPECT_EQ(stream.bytes().size(), 64u);
  FilterPtr other = makeTonepress();
  Ref<IPersistStream> otherPersist(other.get(), IID_IPersistStream);
  // One byte short gives a read fault, not the error for a damaged record. The same filter then
  // loads the whole stream, so the failed attempt has not spoiled it.
  MemoryStream cut(std::vector<uint8_t>(stream.bytes().begin(), stream.bytes().end() - 1));
  EXPECT_EQ(otherPersist->Load(&cut), STG_E_READFAULT);
  MemoryStream whole(stream.bytes());
  ASSERT_EQ(otherPersist->Load(&whole), S_OK);
  Ref<IMpegAudioEncoderSettings> s(other.get(), IID_IMpegAudioEncoderSettings);
  std::vector<uint8_t> a(kAudioSettingsSize), b(kAudioSettingsSize);
  s->GetSettings(a.data());
  settings()->GetSettings(b.data());
  EXPECT_EQ(a, b);
  Ref<IMpegAudioEncoderParams> p(other.get(), IID_IMpegAudioEncoderParams);
  int32_t v = 0;
  p->GetParam(kAudioParamFrequencies, &v);
  EXPECT_EQ(v, 5);
}

TEST_F(Tonepress, AFormatChangeBeforeAnyAudioReplacesTheEncoderAfterwardsItIsRefused)
{
  ASSERT_EQ(connect(48000, 2), S_OK);
  connectOutput();
  ASSERT_EQ(graph.Run(), S_OK);
  // same equals the type connected above; mono differs from it in the channels alone.
  const MediaType mono = pcmType(48000, 1, 16), same = pcmType(48000, 2, 16);
  const auto pcm = tones(48000, 1, 0.5);
  EXPECT_EQ(source->push(nullptr, 0, 0, 1, &same), S_OK) << "same rate and channels: nothing happens";
  EXPECT_EQ(source->push(pcm.data(), pcm.size(), 0, 1, &mono), S_OK);
  // By now audio has reached the encoder, so even a return to the type first connected is refused.
  EXPECT_EQ(source->push(pcm.data(), 100, 0, 1, &same), E_INVALIDARG);
  ASSERT_EQ(source->endOfStream(), S_OK);
  graph.Stop();
  const std::string file = tavTestHome() + "/changed.mp2";
  ASSERT_TRUE(sink->writeFile(file));
  // One channel in the file shows that the mono encoder made by the change produced the stream,
  // although the connection was made in stereo.
  EXPECT_EQ(command::run("ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 " +
                         command::quoted(file)),
            "mp2,1\n");
  int32_t mode = -1;
  settings()->GetMode(&mode);
  EXPECT_EQ(mode, 3) << "a mono input runs in mode 3";
}

// Encodes three seconds for each case and checks the result from several sides: the first header's
// bits, what ffprobe reports, a decode without errors, and the tones in each channel.
TEST_F(Tonepress, RealStreamsCarryTheLayerModeRateAndProtectionSet)
{
  struct Case {
    int rate, mode, layer, index, crc;
    int kbps; // in the stream
  };
  const Case cases[] = {
      // libtwolame picks joint stereo frame by frame, where its bits run short.
      {32000, 0, 2, 10, 0, 192}, {44100, 1, 2, 9, 1, 160}, {48000, 2, 2, 9, 0, 160}, {44100, 3, 2, 10, 1, 192},
      {48000, 0, 1, 6, 1, 192},  {32000, 1, 1, 8, 0, 256},  {44100, 2, 1, 4, 1, 128}, {48000, 3, 1, 14, 0, 448},
      // Rates Layer II does not allow for the channels: the nearest allowed.
      {48000, 3, 2, 11, 0, 192}, {48000, 0, 2, 2, 0, 64},
      // A Layer I frame of 32 kbit/s at 48000 Hz cannot hold two channels' bit allocation.
      {48000, 0, 1, 1, 0, 64},
  };
  const std::string dir = tavTestHome() + "/tonepress";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " mode " << c.mode << " layer " << c.layer << " index " << c.index);
    graph.Stop();
    for (const FilterPtr& f : graph.Filters()) graph.RemoveFilter(f.get());
    source.reset();
    // Encoder, source and sink are all new for each case, so no setting or output of the case
    // before is left.
    encoder = makeTonepress();
    graph.AddFilter(encoder, "encoder");
    // Mode 3 is mono and needs a one-channel input; the other modes take two channels.
    const int channels = c.mode == 3 ? 1 : 2;
    ASSERT_EQ(connect(c.rate, channels), S_OK);
    connectOutput();
    auto s = settings();
    // Set after connecting, since a connection resets the record to the defaults.
    s->SetMode(c.mode);
    s->SetLayer(c.layer);
    s->SetBitrateIndex(c.index);
    s->SetOption(c.crc);
    // Made before Run, so that it also catches a message given while the encoder starts.
    TraceCatcher trace;
    ASSERT_EQ(graph.Run(), S_OK);
    const auto pcm = tones(c.rate, channels, 3.0);
    // Samples that end inside a sample frame.
    for (size_t at = 0; at < pcm.size(); at += 4099)
      ASSERT_EQ(source->push(pcm.data() + at, std::min<size_t>(4099, pcm.size() - at), 0, 1), S_OK);
    ASSERT_EQ(source->endOfStream(), S_OK);
    graph.Stop();
    // Where the stream's rate is not the one of the index, the filter must also have said so in
    // the trace.
    if (c.kbps != AudioLayerKbps(c.layer, c.index)) {
      EXPECT_TRUE(trace.has(std::to_string(AudioLayerKbps(c.layer, c.index)) + " kbit/s not allowed with")) << c.kbps;
    }
    // The position in the table numbers the files, so each case keeps its own.
    const std::string file = dir + "/s" + std::to_string(&c - cases) + (c.layer == 1 ? ".mp1" : ".mp2");
    ASSERT_TRUE(sink->writeFile(file));
    ASSERT_GE(sink->bytes.size(), 4u);
    // The first header: layer, protection, mode.
    const uint8_t* h = sink->bytes.data();
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ((h[1] >> 1) & 3, c.layer == 1 ? 3 : 2);
    // The protection bit is inverted as well: it is 0 when a checksum is present.
    EXPECT_EQ(h[1] & 1, c.crc ? 0 : 1);
    EXPECT_EQ(h[3] >> 6, c.mode);
    // The first case, for example, must read mp2,32000,2,192000.
    EXPECT_EQ(command::run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bit_rate -of "
                           "csv=p=0 " + command::quoted(file)),
              std::string(c.layer == 1 ? "mp1," : "mp2,") + std::to_string(c.rate) + "," + std::to_string(channels) +
                  "," + std::to_string(c.kbps * 1000) + "\n");
    // Error output is joined to standard output, so any complaint of the decoder makes the text
    // non-empty.
    EXPECT_EQ(command::run("ffmpeg -v error -i " + command::quoted(file) + " -f null - 2>&1"), "");
    // Mono has no second channel to compare, and joint stereo may code parts of both channels
    // together, so neither is checked for separation.
    if (channels == 2 && c.mode != 1) {
      const auto decoded = decode(file, 2);
      // A factor of 100 in power is 20 dB between a channel's own tone and the other channel's.
      EXPECT_GT(power(decoded, 2, 0, c.rate, 440), 100 * power(decoded, 2, 0, c.rate, 1000)) << "left";
      EXPECT_GT(power(decoded, 2, 1, c.rate, 1000), 100 * power(decoded, 2, 1, c.rate, 440)) << "right";
    }
  }
}

// Tries all 56 pairs of mode and index with short streams, and reads the rate back from the header
// instead of calling ffprobe each time.
TEST_F(Tonepress, LayerOneKeepsEveryRateOfItsTableInEveryMode)
{
  for (int mode = 0; mode < 4; ++mode)
    for (int index = 1; index <= 14; ++index) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " index " << index);
      graph.Stop();
      for (const FilterPtr& f : graph.Filters()) graph.RemoveFilter(f.get());
      source.reset();
      encoder = makeTonepress();
      graph.AddFilter(encoder, "encoder");
      ASSERT_EQ(connect(32000, mode == 3 ? 1 : 2), S_OK);
      connectOutput();
      settings()->SetMode(mode);
      settings()->SetLayer(1);
      settings()->SetBitrateIndex(index);
      ASSERT_EQ(graph.Run(), S_OK);
      const auto pcm = tones(32000, mode == 3 ? 1 : 2, 0.05);
      ASSERT_EQ(source->push(pcm), S_OK);
      ASSERT_EQ(source->endOfStream(), S_OK);
      graph.Stop();
      ASSERT_GE(sink->bytes.size(), 4u);
      // The upper four bits of the third header byte are the bit-rate index; finding the one that
      // was set shows that the rate was not moved to another.
      EXPECT_EQ(sink->bytes[2] >> 4, index);
      EXPECT_EQ(sink->bytes[3] >> 6, mode);
      // A frame at 32000 Hz is 48 bytes for each 32 kbit/s.
      EXPECT_EQ(sink->bytes.size() % size_t(48 * index), 0u);
    }
}

// Compares the decoded samples with the source. The coder delays the signal, so the lag between
// the two is searched first and the noise measured with it applied.
TEST_F(Tonepress, LayerTwoAt192KeepsTheSignal)
{
  ASSERT_EQ(connect(48000, 2), S_OK);
  connectOutput();
  settings()->SetLayer(2);
  settings()->SetBitrateIndex(10);
  settings()->SetMode(0);
  ASSERT_EQ(graph.Run(), S_OK);
  const auto pcm = tones(48000, 2, 2.0);
  ASSERT_EQ(source->push(pcm), S_OK);
  ASSERT_EQ(source->endOfStream(), S_OK);
  graph.Stop();
  const std::string file = tavTestHome() + "/snr.mp2";
  ASSERT_TRUE(sink->writeFile(file));
  const auto decoded = decode(file, 2);
  // Both vectors are interleaved: even indices are the left channel, and one sample frame is two
  // entries.
  std::vector<int16_t> src(pcm.size() / 2);
  std::memcpy(src.data(), pcm.data(), pcm.size());
  // The coder's delay: the lag that matches best.
  auto at = [&](const std::vector<int16_t>& v, size_t i) { return i < v.size() ? double(v[i]) : 0.0; };
  // Counted in sample frames, hence doubled wherever it is added to an index.
  size_t bestLag = 0;
  double best = -1e300;
  for (size_t lag = 0; lag < 4000; ++lag) {
    double s = 0;
    // Steps by 2 and so correlates the left channel alone, 10000 samples of it. It begins 10000
    // sample frames in, past the start of the stream, where the coder has not settled.
    for (size_t i = 20000; i < 40000; i += 2) s += at(src, i) * at(decoded, i + 2 * lag);
    if (s > best) best = s, bestLag = lag;
  }
  double signal = 0, noise = 0;
  // Covers both channels. The end at 160000 plus the largest lag, 7998, stays within the 192000
  // samples of the source length, so its tail is kept out of the noise.
  for (size_t i = 20000; i < 160000; ++i) {
    const double a = at(src, i), b = at(decoded, i + 2 * bestLag);
    signal += a * a;
    noise += (a - b) * (a - b);
  }
  // At 25 dB the noise has about 1/316 of the signal's power.
  EXPECT_GE(10 * std::log10(signal / noise), 25.0) << "lag " << bestLag;
}

// A graph's stop with no end of stream from upstream: the sink, which the
// graph stops first, still gets the whole stream, the same an end of stream
// gives (1 s of Layer II at 192 kbit/s fills no block of 64 KiB).
TEST_F(Tonepress, AGraphStopHandsOnTheWholeStream)
{
  const auto pcm = tones(48000, 2, 1.0);
  // The lambda captures by reference and replaces the fixture's source and sink on each take. The
  // helper holds references to these same pointers, so it sees the new objects and not those of
  // the first take.
  ASSERT_NO_FATAL_FAILURE(ExpectAStopHandsOnTheWholeStream(graph, source, sink, [&] {
    // The helper has already emptied the graph; without the reset, connect would try to remove the
    // old source again.
    source.reset();
    encoder = makeTonepress();
    graph.AddFilter(encoder, "encoder");
    ASSERT_EQ(connect(48000, 2), S_OK);
    connectOutput();
    settings()->SetLayer(2);
    settings()->SetBitrateIndex(10);
    ASSERT_EQ(graph.Run(), S_OK);
    // No end of stream is sent here: the helper sends it in the first take and leaves it out in
    // the second.
    ASSERT_EQ(source->push(pcm), S_OK);
  }));
  const std::string file = tavTestHome() + "/stopped.mp2";
  // The sink is that of the second take, so the file holds what the stop alone handed on. 48000
  // divided by 1152 is 41.67, which makes 42 frames.
  ASSERT_TRUE(sink->writeFile(file));
  // 48000 samples in frames of 1152, the last one filled out.
  EXPECT_EQ(command::run("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of "
                         "csv=p=0 " + command::quoted(file)),
            "mp2,42\n");
}
