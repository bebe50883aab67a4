// The capture and preview branches of a DV path beside doing the same work
// directly.
//
// Capture: 250 DV frames (625 lines) pushed through "Smart Tee", "AVI Mux"
// (type-1 AVI through its output pin) and "File Writer" into a file on a
// memory-backed folder, beside writing the same file's bytes with plain
// write() calls, a frame's chunk at a time, right after each take;
// bytes_per_second of the graph, and the plain writes' time per MB as
// counters.
// Preview: 25 DV frames through "DV Split", "DV Video Dec" and the video
// renderer's scaling to 400 x 300 and hand-over to the GUI thread, beside
// libavcodec decoding and libswscale scaling the same frames to 400 x 300;
// items_per_second (frames) of both. The closing lines give the ratios,
// which are to stay at 0.8 or more.

#include "benchcapture.h"
#include "benchmedian.h"

#include "klcapture.h"
#include "kldevices.h"
#include "klvideorenderer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <QApplication>
#include <QWidget>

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

constexpr long kFrame = 144000;

const std::string& folder() { return BenchScratch("bench-dvcapture"); }

const std::vector<std::vector<uint8_t>>& frames()
{
  static const std::vector<std::vector<uint8_t>> f = [] {
    const std::string dif = folder() + "/bars.dif";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25:duration=1 -f lavfi -i "
                            "sine=sample_rate=48000:duration=1 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 "
                            "-f dv '" + dif + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", dif.c_str());
    std::ifstream in(dif, std::ios::binary);
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> r;
    for (size_t at = 0; at + kFrame <= all.size(); at += kFrame)
      r.emplace_back(all.begin() + long(at), all.begin() + long(at + kFrame));
    return r;
  }();
  return f;
}

// Interleaved DV as a camcorder's capture pin delivers it.
class PushSource : public Filter {
public:
  PushSource() : m_pin(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  HRESULT push(const std::vector<uint8_t>& frame)
  {
    SamplePtr s;
    HRESULT hr = m_pin.GetDeliveryBuffer(&s, long(frame.size()));
    if (failed(hr)) return hr;
    std::memcpy(s->data(), frame.data(), frame.size());
    s->SetActualDataLength(long(frame.size()));
    const int64_t start = m_sent++ * 400000, end = start + 400000;
    s->SetTime(&start, &end);
    s->SetSyncPoint(true);
    return m_pin.Deliver(s);
  }

private:
  class Out : public BaseOutputPin {
  public:
    explicit Out(Filter* f) : BaseOutputPin(f, "Capture") {}
    std::vector<MediaType> EnumMediaTypes() override
    {
      MediaType mt;
      mt.majortype = MEDIATYPE_Interleaved;
      mt.subtype = MEDIASUBTYPE_dvsd;
      mt.formattype = FORMAT_None;
      return {mt};
    }
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      return mt.majortype == MEDIATYPE_Interleaved ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }

  protected:
    void DecideBufferSize(AllocatorProperties* p) override
    {
      p->cBuffers = 4;
      p->cbBuffer = kFrame;
    }
  };
  Out m_pin;
  int64_t m_sent = 0;
};

constexpr int kCaptureFrames = 250;

void BM_TeeAviMuxFileWriter(benchmark::State& state)
{
  const std::string out = folder() + "/graph.avi";
  // The graph writes each frame with its chunk header in one call.
  BenchPlainWriter plain(folder() + "/plain.avi", kFrame + 8);
  long long bytes = 0;
  for (auto _ : state) {
    FilterGraph g;
    auto src = std::make_shared<PushSource>();
    FilterPtr tee = BenchMake(CLSID_SmartTee), mux = BenchMake(CLSID_AviDest), writer = BenchMake(CLSID_FileWriter);
    g.AddFilter(src, "source");
    g.AddFilter(tee, "SmartTee iavs");
    g.AddFilter(mux, "AVI Mux");
    g.AddFilter(writer, "AVI File Writer");
    void* sink = nullptr;
    writer->QueryInterface(IID_IFileSinkFilter, &sink);
    static_cast<IFileSinkFilter*>(sink)->SetFileName(out, nullptr);
    static_cast<IFileSinkFilter*>(sink)->Release();
    if (failed(g.ConnectDirect(src->GetPin(0), BenchFreePin(tee.get(), PinDirection::Input), nullptr)) ||
        failed(g.ConnectDirect(BenchFreePin(tee.get(), PinDirection::Output), BenchFreePin(mux.get(), PinDirection::Input), nullptr)) ||
        failed(g.ConnectDirect(BenchFreePin(mux.get(), PinDirection::Output), BenchFreePin(writer.get(), PinDirection::Input), nullptr))) {
      state.SkipWithError("the capture branch did not connect");
      return;
    }
    g.Run();
    for (int i = 0; i < kCaptureFrames; ++i) src->push(frames()[size_t(i) % frames().size()]);
    g.Stop();
    bytes += BenchFileSize(out);
    if (!plain.write(state, out)) {
      state.SkipWithError("the capture branch wrote no file");
      return;
    }
  }
  state.SetBytesProcessed(bytes);
  plain.report(state);
}

QWidget* previewWindow()
{
  static int argc = 1;
  static char name[] = "bench_dvcapture";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  (void)app;
  static QWidget* w = [] {
    auto* widget = new QWidget;
    widget->resize(400, 300);
    widget->show();
    return widget;
  }();
  return w;
}

void BM_PreviewChain(benchmark::State& state)
{
  RegisterVideoRenderer();
  QWidget* window = previewWindow();
  FilterGraph g;
  auto src = std::make_shared<PushSource>();
  FilterPtr split = BenchMake(CLSID_DVSplitter), dec = BenchMake(CLSID_DVVideoCodec), ren = BenchMake(CLSID_VideoRenderer);
  g.AddFilter(src, "source");
  g.AddFilter(split, "DV Split");
  g.AddFilter(dec, "DV Video Dec");
  g.AddFilter(ren, "Video Renderer");
  if (failed(g.ConnectDirect(src->GetPin(0), BenchFreePin(split.get(), PinDirection::Input), nullptr)) ||
      failed(g.ConnectDirect(FindPinByMajorType(split.get(), MEDIATYPE_Video, PinDirection::Output),
                             BenchFreePin(dec.get(), PinDirection::Input), nullptr)) ||
      failed(g.ConnectDirect(BenchFreePin(dec.get(), PinDirection::Output), BenchFreePin(ren.get(), PinDirection::Input), nullptr))) {
    state.SkipWithError("the preview branch did not connect");
    return;
  }
  void* p = nullptr;
  ren->QueryInterface(IID_IVideoWindow, &p);
  auto* vw = static_cast<IVideoWindow*>(p);
  ren->QueryInterface(IID_IBasicVideo, &p);
  auto* bv = static_cast<IBasicVideo*>(p);
  vw->put_Owner(intptr_t(window->winId()));
  vw->SetWindowPosition(0, 0, 400, 300);
  vw->put_Visible(OATRUE);
  bv->put_DestinationWidth(400);
  bv->put_DestinationHeight(300);
  g.Run();
  const long before = VideoRendererCounts(ren.get()).handed;
  for (auto _ : state) {
    for (const auto& f : frames()) src->push(f);
    // The GUI thread takes the newest picture now and then, as it would.
    QApplication::processEvents();
  }
  state.SetItemsProcessed(VideoRendererCounts(ren.get()).handed - before);
  g.Stop();
  vw->put_Owner(0);
  vw->Release();
  bv->Release();
}

void BM_LibavDecodeScale(benchmark::State& state)
{
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = 1;
  avcodec_open2(c, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  std::vector<uint8_t> out(400 * 300 * 4);
  int64_t done = 0;
  for (auto _ : state) {
    for (const auto& f : frames()) {
      av_new_packet(pkt, int(f.size()));
      std::memcpy(pkt->data, f.data(), f.size());
      avcodec_send_packet(c, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(c, frame) == 0) {
        sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), 400, 300,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
        int stride[4] = {400 * 4, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        benchmark::DoNotOptimize(out[0]);
        ++done;
      }
    }
  }
  state.SetItemsProcessed(done);
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
}

// The graphs work on their own threads: processor time is the whole process's.
BENCHMARK(BM_TeeAviMuxFileWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PreviewChain)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_LibavDecodeScale)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv)
{
  frames();
  const int rc = BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("Per MB written, per frame shown (cpu: every thread's; plain write()'s: its thread's):\n");
    BenchCaptureRatio(m, "capture per MB, graph / plain write()", "BM_TeeAviMuxFileWriter", 1.25);
    m.perUnitRatio("preview per frame, graph / libav", "BM_PreviewChain", "BM_LibavDecodeScale", "items_per_second", 1,
                   1.25);
  });
  BenchRemoveScratch();
  return rc;
}
