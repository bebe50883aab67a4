// Each run of a filter that makes its samples out of others starts from
// what a fresh filter holds: every compressor the capture tools list, the
// sound converter and the decoder, run twice in one graph (Run, samples,
// Stop, Run, samples, Stop), give the second run what they gave the first:
// its first sample at time 0 and no gap after it.
#include "klanalog.h"
#include "klexportgraph.h"
#include "klfiltergraph.h"
#include "klconverters.h"
#include "klregistry.h"

#include "streamends.h"

#include <gtest/gtest.h>

#include <memory>

using namespace fg;

namespace {

constexpr int kW = 176, kH = 144;
constexpr int64_t kFrame = 400000;
constexpr int64_t kUnits = 10000000; // 100 ns units a second

std::vector<uint8_t> picture(int n)
{
  std::vector<uint8_t> p(size_t(kW) * kH * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i / 4 + size_t(n) * 7 + i % 4 * 50) & 0xff);
  return p;
}

std::vector<uint8_t> tone(int frames, int from)
{
  std::vector<uint8_t> p(size_t(frames) * 4);
  for (int i = 0; i < frames; ++i) {
    const int16_t v = int16_t(((from + i) % 100 - 50) * 300);
    std::memcpy(&p[size_t(i) * 4], &v, 2);
    std::memcpy(&p[size_t(i) * 4 + 2], &v, 2);
  }
  return p;
}

struct Chain {
  FilterGraph graph;
  std::shared_ptr<lt::PushSource> source;
  FilterPtr filter;
  std::shared_ptr<lt::SampleSink> sink = std::make_shared<lt::SampleSink>();
};

// One run: `count` samples of `unit` 100 ns units each from time 0; the
// start times the sink got in that run.
template <class Push> std::vector<int64_t> oneRun(Chain& c, int count, Push push)
{
  size_t before = 0;
  {
    std::lock_guard<std::mutex> g(c.sink->lock);
    before = c.sink->times.size();
  }
  EXPECT_TRUE(succeeded(c.graph.Run()));
  for (int i = 0; i < count; ++i) EXPECT_EQ(push(i), S_OK) << "sample " << i;
  EXPECT_TRUE(succeeded(c.graph.Stop()));
  std::lock_guard<std::mutex> g(c.sink->lock);
  return std::vector<int64_t>(c.sink->times.begin() + long(before), c.sink->times.end());
}

// Connects source, filter and sink; false when the filter takes no such input.
bool connect(Chain& c, const MediaType& in)
{
  c.source = std::make_shared<lt::PushSource>(in);
  c.graph.AddFilter(c.source, "source");
  c.graph.AddFilter(c.filter, "filter");
  c.graph.AddFilter(c.sink, "sink");
  if (c.graph.ConnectDirect(&c.source->out, FindInputPin(c.filter.get()), nullptr) != S_OK) return false;
  return c.graph.ConnectDirect(FindPinByDirection(c.filter.get(), PinDirection::Output), &c.sink->in, nullptr) == S_OK;
}

// The second run gives the first one's times (a sound coder's first packet
// may start before 0, its priming, in both).
void expectSameRuns(const std::vector<int64_t>& first, const std::vector<int64_t>& second)
{
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), first.front()) << "the second run starts where the first did";
  // The same times throughout: no gap where the first run's samples were.
  EXPECT_EQ(second, first);
}

class EachVideoCompressor : public ::testing::TestWithParam<std::string> {};

TEST_P(EachVideoCompressor, SecondRunStartsAtZeroWithoutGap)
{
  Chain c;
  ASSERT_EQ(BindMoniker(GetParam(), &c.filter), S_OK);
  if (!connect(c, rgb32Type(kW, kH, kFrame))) GTEST_SKIP() << "takes no " << kW << " x " << kH;
  auto push = [&](int i) { return c.source->push(picture(i), i * kFrame, (i + 1) * kFrame); };
  const std::vector<int64_t> first = oneRun(c, 8, push);
  const std::vector<int64_t> second = oneRun(c, 8, push);
  expectSameRuns(first, second);
  EXPECT_EQ(first.front(), 0);
  EXPECT_EQ(first.size(), 8u);
}

class EachAudioCompressor : public ::testing::TestWithParam<std::string> {};

TEST_P(EachAudioCompressor, SecondRunStartsAtZeroWithoutGap)
{
  Chain c;
  ASSERT_EQ(BindMoniker(GetParam(), &c.filter), S_OK);
  if (!connect(c, pcm16Type(44100, 2, 16))) GTEST_SKIP() << "takes no 44.1 kHz stereo";
  auto push = [&](int i) {
    return c.source->push(tone(4410, i * 4410), i * kUnits / 10, (i + 1) * kUnits / 10);
  };
  const std::vector<int64_t> first = oneRun(c, 10, push);
  const std::vector<int64_t> second = oneRun(c, 10, push);
  expectSameRuns(first, second);
}

std::vector<std::string> listed(DeviceCategory category)
{
  std::vector<std::string> v;
  for (const Moniker& m : EnumerateCategory(category))
    if (m.displayName.rfind("@avcodec:", 0) == 0) v.push_back(m.displayName);
  return v;
}

std::string nameOf(const ::testing::TestParamInfo<std::string>& i)
{
  std::string s = i.param.substr(i.param.find(':') + 1);
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Runs, EachVideoCompressor, ::testing::ValuesIn(listed(DeviceCategory::VideoCompressor)),
                         nameOf);
INSTANTIATE_TEST_SUITE_P(Runs, EachAudioCompressor, ::testing::ValuesIn(listed(DeviceCategory::AudioCompressor)),
                         nameOf);

// The sound converter at another rate holds samples back in its resampler:
// a run must not start with the last run's tail or at its time.
TEST(ConverterRuns, SoundConverterSecondRunStartsAtZero)
{
  Chain c;
  void* p = nullptr;
  ASSERT_EQ(CreateInstance(CLSID_AudioConverter, IID_IBaseFilter, &p), S_OK);
  c.filter = SharedOf(static_cast<Filter*>(p));
  static_cast<Filter*>(p)->Release();
  c.sink->takes = [](const MediaType& mt) {
    WaveFormatEx wf;
    return mt.majortype == MEDIATYPE_Audio && mt.getFormat(&wf) && wf.nSamplesPerSec == 48000;
  };
  ASSERT_TRUE(connect(c, pcm16Type(44100, 2, 16)));
  auto push = [&](int i) {
    return c.source->push(tone(4410, i * 4410), i * kUnits / 10, (i + 1) * kUnits / 10);
  };
  const std::vector<int64_t> first = oneRun(c, 5, push);
  const std::size_t firstBytes = [&] {
    std::lock_guard<std::mutex> g(c.sink->lock);
    size_t n = 0;
    for (const auto& s : c.sink->samples) n += s.size();
    return n;
  }();
  const std::vector<int64_t> second = oneRun(c, 5, push);
  expectSameRuns(first, second);
  std::lock_guard<std::mutex> g(c.sink->lock);
  size_t all = 0;
  for (const auto& s : c.sink->samples) all += s.size();
  EXPECT_EQ(all - firstBytes, firstBytes) << "each run converts the same sound to the same length";
}

} // namespace
