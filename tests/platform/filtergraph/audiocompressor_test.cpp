// The stream configuration of the sound compressors over libavcodec: one
// capability per rate and channel count the encoder takes, a chosen format
// set on the output before it connects, and the PCM of the input converted
// to it.
#include "klanalog.h"
#include "klexportgraph.h"
#include "klvfwdialogs.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace fg;

// The counted stream configuration of the compressor's output pin, or null.
IAMStreamConfig* outputConfig(Filter* f)
{
  void* p = nullptr;
  if (failed(f->GetPin(1)->QueryInterface(IID_IAMStreamConfig, &p))) return nullptr;
  return static_cast<IAMStreamConfig*>(p);
}

WaveFormatEx waveOf(const MediaType& mt)
{
  WaveFormatEx wf;
  EXPECT_TRUE(mt.getFormat(&wf));
  return wf;
}

// A listed format with the rate and channel count asked for, or an empty type.
MediaType listedFormat(IAMStreamConfig* config, uint32_t rate, uint16_t channels)
{
  int count = 0;
  config->GetNumberOfCapabilities(&count);
  for (int i = 0; i < count; ++i) {
    MediaType mt;
    if (config->GetStreamCaps(i, &mt) != S_OK) continue;
    const WaveFormatEx wf = waveOf(mt);
    if (wf.nSamplesPerSec == rate && wf.nChannels == channels) return mt;
  }
  return {};
}

struct CapsCase {
  const char* encoder;
  uint16_t tag; // as the AVI muxer stores the codec
  std::vector<uint32_t> rates;
  int channels; // 1: mono only, 2: mono and stereo
};

TEST(AudioCompressorFormats, OneCapabilityPerRateAndChannelCountOfTheCodedFormat)
{
  const std::vector<uint32_t> common = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
  const CapsCase cases[] = {
      {"adpcm_ima_wav", 0x11, common, 2},
      {"pcm_s16le", 0x01, common, 2},
      // The encoder's own rate list, rising.
      {"mp2", 0x50, {16000, 22050, 24000, 32000, 44100, 48000}, 2},
      // Takes 8000 Hz mono only.
      {"g726", 0x45, {8000}, 1},
  };
  for (const CapsCase& c : cases) {
    SCOPED_TRACE(c.encoder);
    FilterPtr f = CreateAvCompressor(c.encoder);
    ASSERT_TRUE(f);
    IAMStreamConfig* config = outputConfig(f.get());
    ASSERT_TRUE(config);
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(size, 52);
    ASSERT_EQ(count, int(c.rates.size()) * c.channels);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      MediaType mt;
      uint8_t caps[52];
      std::memset(caps, 0xCC, sizeof caps);
      ASSERT_EQ(config->GetStreamCaps(i, &mt, caps), S_OK);
      EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
      EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
      const WaveFormatEx wf = waveOf(mt);
      const uint32_t rate = c.rates[size_t(i / c.channels)];
      const uint16_t channels = uint16_t(i % c.channels + 1);
      EXPECT_EQ(wf.wFormatTag, c.tag);
      EXPECT_EQ(wf.nSamplesPerSec, rate);
      EXPECT_EQ(wf.nChannels, channels);
      EXPECT_EQ(wf.wBitsPerSample, 16);
      EXPECT_GT(wf.nAvgBytesPerSec, 0u);
      // The record: the major type, then channels, bits and rate, each a
      // minimum, a maximum and a granularity.
      AudioStreamConfigCaps rec;
      std::memcpy(&rec, caps, sizeof rec);
      EXPECT_EQ(rec.guid, MEDIATYPE_Audio);
      EXPECT_EQ(rec.MinimumChannels, channels);
      EXPECT_EQ(rec.MaximumChannels, channels);
      EXPECT_EQ(rec.MinimumBitsPerSample, 16u);
      EXPECT_EQ(rec.MaximumBitsPerSample, 16u);
      EXPECT_EQ(rec.MinimumSampleFrequency, rate);
      EXPECT_EQ(rec.MaximumSampleFrequency, rate);
    }
    MediaType past;
    EXPECT_EQ(config->GetStreamCaps(count, &past), S_FALSE);
    EXPECT_EQ(config->GetStreamCaps(-1, &past), E_INVALIDARG);
    config->Release();
  }
}

TEST(AudioCompressorFormats, OnlySoundCompressorsConfigureTheirOutputAndNoneHasADialog)
{
  FilterPtr video = CreateAvCompressor("mjpeg");
  ASSERT_TRUE(video);
  EXPECT_EQ(outputConfig(video.get()), nullptr);
  FilterPtr sound = CreateAvCompressor("adpcm_ima_wav");
  void* p = nullptr;
  for (Filter* f : {video.get(), sound.get()})
    EXPECT_EQ(f->QueryInterface(IID_IAMVfwCompressDialogs, &p), E_NOINTERFACE);
}

TEST(AudioCompressorFormats, SetFormatTakesAListedFormatOnly)
{
  FilterPtr f = CreateAvCompressor("adpcm_ima_wav");
  IAMStreamConfig* config = outputConfig(f.get());
  ASSERT_TRUE(config);
  // Not connected, nothing chosen: the first listed format.
  MediaType first, now;
  ASSERT_EQ(config->GetStreamCaps(0, &first), S_OK);
  ASSERT_EQ(config->GetFormat(&now), S_OK);
  EXPECT_EQ(waveOf(now).nSamplesPerSec, waveOf(first).nSamplesPerSec);

  const MediaType chosen = listedFormat(config, 22050, 1);
  ASSERT_FALSE(chosen.empty());
  MediaType odd = chosen;
  WaveFormatEx wf = waveOf(chosen);
  wf.nSamplesPerSec = 12345;
  odd.setFormat(FORMAT_WaveFormatEx, wf);
  MediaType pcm = pcm16Type(22050, 1, 16);
  MediaType video = rgb32Type(64, 48, 400000);
  MediaType noBlock = chosen;
  noBlock.format.clear();
  for (const MediaType* bad : {&odd, &pcm, &video, &noBlock})
    EXPECT_EQ(config->SetFormat(*bad), VFW_E_INVALIDMEDIATYPE);
  ASSERT_EQ(config->SetFormat(chosen), S_OK);
  ASSERT_EQ(config->GetFormat(&now), S_OK);
  EXPECT_EQ(waveOf(now).nSamplesPerSec, 22050u);
  EXPECT_EQ(waveOf(now).nChannels, 1);
  config->Release();
}

TEST(AudioCompressorFormats, AConnectedInputIsCodedAtTheChosenFormatUntilTheOutputConnects)
{
  FilterGraph graph;
  auto source = std::make_shared<PcmSource>(48000, 2, 16);
  FilterPtr f = CreateAvCompressor("adpcm_ima_wav");
  ASSERT_EQ(graph.AddFilter(source, "Source"), S_OK);
  ASSERT_EQ(graph.AddFilter(f, "Compressor"), S_OK);
  ASSERT_EQ(graph.ConnectDirect(source->GetPin(0), f->GetPin(0), nullptr), S_OK);
  IAMStreamConfig* config = outputConfig(f.get());
  ASSERT_TRUE(config);
  MediaType now;
  ASSERT_EQ(config->GetFormat(&now), S_OK);
  EXPECT_EQ(waveOf(now).nSamplesPerSec, 48000u) << "the input's own rate until a format is chosen";
  ASSERT_EQ(config->SetFormat(listedFormat(config, 22050, 1)), S_OK);
  ASSERT_EQ(config->GetFormat(&now), S_OK);
  EXPECT_EQ(waveOf(now).nSamplesPerSec, 22050u);
  EXPECT_EQ(waveOf(now).nChannels, 1);
  const auto offered = f->GetPin(1)->EnumMediaTypes();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(waveOf(offered[0]).nSamplesPerSec, 22050u);

  // Once the output is connected the format stays.
  FilterPtr mux = CreateAviMux(tavTestHome() + "/connected.avi");
  ASSERT_EQ(graph.AddFilter(mux, "Mux"), S_OK);
  ASSERT_EQ(graph.ConnectDirect(f->GetPin(1), mux->GetPin(0), nullptr), S_OK);
  EXPECT_EQ(config->SetFormat(listedFormat(config, 44100, 2)), VFW_E_WRONG_STATE);
  config->Release();
}

} // namespace
