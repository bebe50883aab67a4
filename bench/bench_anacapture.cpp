// The analog capture graph's writer chain beside plain write() calls.
//
// Uncompressed 720 × 576 YUY2 frames at 25 fps with 48000 Hz stereo PCM
// (a second's worth: 25 frames and 25 blocks of 1920 sample frames, 5 s
// per iteration) pushed through "AVI_Mux", "Capture_Statistic" and
// "File_Writer" into a file on a memory-backed folder, beside writing the
// same file's bytes with plain write() calls in the multiplexer's 256 KiB
// pieces, right after each take; bytes_per_second of the graph, and the
// plain writes' time per MB as counters. The closing line gives the ratio,
// which is to stay at 0.8 or more.

#include "benchcapture.h"
#include "benchmedian.h"

#include "kvcapstatfilter.h"

#include "klanalog.h"
#include "klcapture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using namespace fg;

namespace {

constexpr int kWidth = 720, kHeight = 576, kFrames = 125;
constexpr long kFrameBytes = kWidth * kHeight * 2, kSoundBytes = 1920 * 4;

const std::string& folder() { return BenchScratch("bench-anacapture"); }

MediaType videoType()
{
  VideoInfoHeader vih;
  vih.AvgTimePerFrame = 400000;
  vih.bmiHeader.biWidth = kWidth;
  vih.bmiHeader.biHeight = kHeight;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biCompression = fourcc("YUY2");
  vih.bmiHeader.biSizeImage = kFrameBytes;
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_YUY2;
  mt.setFormat(FORMAT_VideoInfo, vih);
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = kFrameBytes;
  return mt;
}

MediaType soundType()
{
  WaveFormatEx wf;
  wf.wFormatTag = 1;
  wf.nChannels = 2;
  wf.nSamplesPerSec = 48000;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = 4;
  wf.nAvgBytesPerSec = 192000;
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = 4;
  return mt;
}

// A capture pin as a board's: one type, samples stamped with their times.
class PushSource : public Filter {
public:
  explicit PushSource(MediaType mt, long size) : m_pin(this, std::move(mt), size) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  HRESULT push(const std::vector<uint8_t>& data, int64_t start, int64_t end)
  {
    SamplePtr s;
    HRESULT hr = m_pin.GetDeliveryBuffer(&s, long(data.size()));
    if (failed(hr)) return hr;
    std::memcpy(s->data(), data.data(), data.size());
    s->SetActualDataLength(long(data.size()));
    s->SetTime(&start, &end);
    s->SetSyncPoint(true);
    return m_pin.Deliver(s);
  }

private:
  class Out : public BaseOutputPin {
  public:
    Out(Filter* f, MediaType mt, long size) : BaseOutputPin(f, "Capture"), m_type(std::move(mt)), m_size(size) {}
    std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      return mt.majortype == m_type.majortype && mt.subtype == m_type.subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }

  protected:
    void DecideBufferSize(AllocatorProperties* p) override
    {
      p->cBuffers = 4;
      p->cbBuffer = m_size;
    }

  private:
    MediaType m_type;
    long m_size;
  };
  Out m_pin;
};

void BM_AviMuxCapStatFileWriter(benchmark::State& state)
{
  const std::string out = folder() + "/graph.avi";
  std::vector<uint8_t> picture(static_cast<size_t>(kFrameBytes)), sound(static_cast<size_t>(kSoundBytes));
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7 + i / 1440);
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = uint8_t(i * 13);
  // The multiplexer hands the writer its 256 KiB buffer at a time.
  BenchPlainWriter plain(folder() + "/plain.avi", 256 * 1024);
  long long bytes = 0;
  for (auto _ : state) {
    FilterGraph g;
    auto video = std::make_shared<PushSource>(videoType(), kFrameBytes);
    auto audio = std::make_shared<PushSource>(soundType(), kSoundBytes);
    FilterPtr mux = BenchMake(CLSID_AviDest), writer = BenchMake(CLSID_FileWriter);
    HRESULT made = S_OK;
    std::shared_ptr<kv::KV_CapStatFilter> stat = kv::KV_CapStatFilter::CreateInstance(nullptr, &made);
    stat->setLimits(0xffffffffu, 0xffffffffu, 0, 0, 0, 0, 1);
    g.AddFilter(video, "video");
    g.AddFilter(audio, "audio");
    g.AddFilter(mux, "AVI_Mux");
    g.AddFilter(stat, "Capture_Statistic");
    g.AddFilter(writer, "File_Writer");
    void* sink = nullptr;
    writer->QueryInterface(IID_IFileSinkFilter, &sink);
    static_cast<IFileSinkFilter*>(sink)->SetFileName(out, nullptr);
    static_cast<IFileSinkFilter*>(sink)->Release();
    void* config = nullptr;
    if (succeeded(mux->QueryInterface(IID_IConfigInterleaving, &config))) {
      static_cast<IConfigInterleaving*>(config)->put_Mode(INTERLEAVE_NONE);
      static_cast<IConfigInterleaving*>(config)->Release();
    }
    if (failed(g.ConnectDirect(BenchFreePin(stat.get(), PinDirection::Output), BenchFreePin(writer.get(), PinDirection::Input), nullptr)) ||
        failed(g.ConnectDirect(BenchFreePin(mux.get(), PinDirection::Output), BenchFreePin(stat.get(), PinDirection::Input), nullptr)) ||
        failed(g.ConnectDirect(video->GetPin(0), BenchFreePin(mux.get(), PinDirection::Input), nullptr)) ||
        failed(g.ConnectDirect(audio->GetPin(0), BenchFreePin(mux.get(), PinDirection::Input), nullptr))) {
      state.SkipWithError("the writer chain did not connect");
      return;
    }
    g.Run();
    for (int i = 0; i < kFrames; ++i) {
      const int64_t start = int64_t(i) * 400000, end = start + 400000;
      video->push(picture, start, end);
      audio->push(sound, start, end);
    }
    g.Stop();
    bytes += BenchFileSize(out);
    if (!plain.write(state, out)) {
      state.SkipWithError("the writer chain wrote no file");
      return;
    }
  }
  state.SetBytesProcessed(bytes);
  plain.report(state);
}

// The graph writes on its own threads: processor time is the whole process's.
BENCHMARK(BM_AviMuxCapStatFileWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv)
{
  const int rc = BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("Per MB written (cpu: every thread's; plain write()'s: its thread's):\n");
    BenchCaptureRatio(m, "capture, graph / plain write()", "BM_AviMuxCapStatFileWriter", 1.25);
  });
  BenchRemoveScratch();
  return rc;
}
