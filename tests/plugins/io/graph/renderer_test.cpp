// The import's renderer fed by a producer thread of the test, as a graph's
// streaming thread feeds it: the hand-over of one sample per request, end of
// stream, stop and flush releasing a waiting Receive, the accepted types and
// a type carried by a sample.
#include "outputrenderer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace fg;
using Clock = std::chrono::steady_clock;

namespace {

int64_t msSince(Clock::time_point t)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

MediaType makeType(const Guid& major, const Guid& sub, const Guid& format = GUID_NULL)
{
  MediaType mt;
  mt.majortype = major;
  mt.subtype = sub;
  mt.formattype = format;
  return mt;
}

class Source : public Filter {
public:
  class Out : public BaseOutputPin {
  public:
    Out(Filter* f, MediaType mt) : BaseOutputPin(f, "Out"), type(std::move(mt)) {}
    std::vector<MediaType> EnumMediaTypes() override { return {type}; }
    HRESULT CheckMediaType(const MediaType&) override { return S_OK; }
    MediaType type;

  protected:
    void DecideBufferSize(AllocatorProperties* p) override
    {
      p->cBuffers = 2;
      p->cbBuffer = 16;
    }
  };
  explicit Source(MediaType mt) : out(this, std::move(mt)) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &out : nullptr; }
  Out out;
};

SamplePtr sample(int tag)
{
  auto s = std::make_shared<MediaSample>(4);
  s->data()[0] = uint8_t(tag);
  s->SetActualDataLength(4);
  return s;
}

// A renderer connected to a source and running.
struct Rig {
  std::shared_ptr<COutputRenderer> r;
  Source src{makeType(MEDIATYPE_Video, MEDIASUBTYPE_UYVY, FORMAT_VideoInfo)};
  Pin* in = nullptr;
  Rig()
  {
    HRESULT hr = E_FAIL;
    r = COutputRenderer::Create(&hr);
    EXPECT_EQ(hr, S_OK);
    in = r->inputPin();
    EXPECT_EQ(src.out.Connect(in, nullptr), S_OK);
    EXPECT_EQ(r->filter()->Run(0), S_OK);
  }
  ~Rig()
  {
    r->filter()->Stop();
    src.out.Disconnect();
    in->Disconnect();
  }
  // Receive on a thread of its own, as the streaming thread calls it.
  std::future<HRESULT> receive(const SamplePtr& s)
  {
    return std::async(std::launch::async, [this, s] { return in->Receive(s); });
  }
};

// Until the Receive on the producer's thread waits for the reader.
bool waiting(const COutputRenderer& r)
{
  for (int i = 0; i < 200 && !r.receiveWaiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return r.receiveWaiting();
}

bool done(std::future<HRESULT>& f, int ms = 0)
{
  return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

} // namespace

TEST(OutputRenderer, HandsOverOneSamplePerRequest)
{
  Rig rig;
  auto a = rig.receive(sample(1));
  EXPECT_FALSE(done(a, 50)) << "Receive waits until the reader asks";
  MediaSample* got = nullptr;
  ASSERT_EQ(rig.r->GetSample(&got), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data()[0], 1);
  EXPECT_EQ(a.get(), S_OK);

  // A second request with no Receive in between: S_OK, no sample, after the
  // 100 ms wait.
  const auto t = Clock::now();
  got = reinterpret_cast<MediaSample*>(0x1);
  EXPECT_EQ(rig.r->GetSample(&got), S_OK);
  EXPECT_EQ(got, nullptr);
  EXPECT_GE(msSince(t), 90);
  EXPECT_LE(rig.r->receiveSemaphore().peak(), 1);
  EXPECT_LE(rig.r->updateSemaphore().peak(), 1);
}

TEST(OutputRenderer, ManyRequestsWhileTheProducerIsBusyLetOneReceiveThrough)
{
  Rig rig;
  MediaSample* got = nullptr;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(rig.r->GetSample(&got), S_OK);
    EXPECT_EQ(got, nullptr);
  }
  // The producer now delivers as fast as it can.
  std::atomic<int> passed{0};
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      if (rig.in->Receive(sample(10 + i)) != S_OK) break;
      ++passed;
    }
  });
  for (int i = 0; i < 200 && passed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(rig.r->receiveSemaphore().peak(), 1);
  // The sample that went through is the next one handed out.
  ASSERT_EQ(rig.r->GetSample(&got), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data()[0], 10);
  rig.r->filter()->Stop();
  producer.join();
  EXPECT_LE(rig.r->updateSemaphore().peak(), 1);
}

TEST(OutputRenderer, EndOfStreamAnswersAtOnceUntilRun)
{
  Rig rig;
  auto a = rig.receive(sample(1));
  MediaSample* got = nullptr;
  ASSERT_EQ(rig.r->GetSample(&got), S_OK);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(a.get(), S_OK);
  EXPECT_EQ(rig.in->EndOfStream(), S_OK);

  MediaSample* untouched = reinterpret_cast<MediaSample*>(0x1234);
  const auto t = Clock::now();
  EXPECT_EQ(rig.r->GetSample(&untouched), S_FALSE);
  EXPECT_EQ(untouched, reinterpret_cast<MediaSample*>(0x1234));
  EXPECT_LT(msSince(t), 90) << "without the wait for a sample";

  EXPECT_EQ(rig.r->filter()->Run(0), S_OK);
  auto b = rig.receive(sample(2));
  ASSERT_EQ(rig.r->GetSample(&got), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data()[0], 2);
  EXPECT_EQ(b.get(), S_OK);
}

TEST(OutputRenderer, StopReleasesAWaitingReceiveAndRefusesLaterOnesUntilRun)
{
  Rig rig;
  auto a = rig.receive(sample(1));
  ASSERT_TRUE(waiting(*rig.r));
  EXPECT_EQ(rig.r->filter()->Stop(), S_OK);
  ASSERT_TRUE(done(a, 1000)) << "Stop releases the waiting Receive";
  EXPECT_EQ(a.get(), S_OK);
  for (int i = 0; i < 3; ++i) {
    auto later = rig.receive(sample(2));
    ASSERT_TRUE(done(later, 1000));
    EXPECT_EQ(later.get(), S_FALSE);
  }
  // What came while stopping is never handed out as the next sample.
  EXPECT_EQ(rig.r->filter()->Run(0), S_OK);
  auto c = rig.receive(sample(3));
  MediaSample* got = nullptr;
  for (int i = 0; i < 3 && !got; ++i) ASSERT_EQ(rig.r->GetSample(&got), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data()[0], 3);
  EXPECT_EQ(c.get(), S_OK);
}

TEST(OutputRenderer, FlushReleasesAWaitingReceiveWithoutKeepingItsSample)
{
  Rig rig;
  SamplePtr s = sample(1);
  auto a = rig.receive(s);
  ASSERT_TRUE(waiting(*rig.r));
  EXPECT_EQ(rig.in->BeginFlush(), S_OK);
  ASSERT_TRUE(done(a, 1000));
  EXPECT_EQ(a.get(), S_OK);
  EXPECT_EQ(s.use_count(), 1) << "the renderer kept the flushed sample";
  // The stream the flush cuts off may still reach its end meanwhile: that
  // end is not the end of the stream that follows.
  EXPECT_EQ(rig.in->EndOfStream(), S_OK);
  EXPECT_EQ(rig.in->EndFlush(), S_OK);
  MediaSample* got = reinterpret_cast<MediaSample*>(0x1);
  EXPECT_EQ(rig.r->GetSample(&got), S_OK);
  EXPECT_EQ(got, nullptr);
  auto b = rig.receive(sample(2));
  for (int i = 0; i < 3 && !got; ++i) ASSERT_EQ(rig.r->GetSample(&got), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data()[0], 2);
  EXPECT_EQ(b.get(), S_OK);
}

// A sample that arrives after a request stopped waiting is handed out by the
// next request, not dropped: a slow decoder must not make the reader skip a
// frame.
TEST(OutputRenderer, ALateSampleIsTheNextOneHandedOut)
{
  Rig rig;
  MediaSample* got = nullptr;
  ASSERT_EQ(rig.r->GetSample(&got), S_OK); // lets one Receive through, then gives up
  ASSERT_EQ(got, nullptr);
  auto a = rig.receive(sample(7));
  ASSERT_TRUE(done(a, 1000));
  ASSERT_EQ(a.get(), S_OK);
  ASSERT_EQ(rig.r->GetSample(&got), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data()[0], 7);
  EXPECT_EQ(rig.r->updateSemaphore().count(), 0);
}

TEST(OutputRenderer, AcceptedTypes)
{
  struct Case {
    MediaType accepted;
    MediaType offered;
    HRESULT expected;
  } cases[] = {
      {MediaType{}, makeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx), S_OK},
      {makeType(MEDIATYPE_Video, GUID_NULL), makeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo), S_OK},
      {makeType(MEDIATYPE_Video, GUID_NULL), makeType(MEDIATYPE_Video, MEDIASUBTYPE_UYVY, FORMAT_VideoInfo2), S_OK},
      {makeType(MEDIATYPE_Video, GUID_NULL), makeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM), VFW_E_TYPE_NOT_ACCEPTED},
      {makeType(MEDIATYPE_Video, MEDIASUBTYPE_UYVY), makeType(MEDIATYPE_Video, MEDIASUBTYPE_YUYV),
       VFW_E_TYPE_NOT_ACCEPTED},
      {makeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx),
       makeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx), S_OK},
      {makeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx),
       makeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_VideoInfo), VFW_E_TYPE_NOT_ACCEPTED},
  };
  HRESULT hr = E_FAIL;
  auto r = COutputRenderer::Create(&hr);
  ASSERT_EQ(hr, S_OK);
  for (const Case& c : cases) {
    EXPECT_EQ(r->SetAcceptedMediaType(c.accepted.empty() ? nullptr : &c.accepted), S_OK);
    EXPECT_EQ(r->inputPin()->CheckMediaType(c.offered), c.expected);
    EXPECT_EQ(uint32_t(VFW_E_TYPE_NOT_ACCEPTED), 0x80040248u);
  }
  // A refused type makes the connection fail.
  const MediaType video = makeType(MEDIATYPE_Video, GUID_NULL);
  r->SetAcceptedMediaType(&video);
  Source audio(makeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM));
  EXPECT_TRUE(failed(audio.out.Connect(r->inputPin(), nullptr)));
  EXPECT_EQ(r->inputPin()->ConnectedTo(), nullptr);
}

TEST(OutputRenderer, ATypeCarriedByASampleBecomesTheConnectedType)
{
  Rig rig;
  MediaType mt;
  ASSERT_EQ(rig.r->GetConnectedMediaType(&mt), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_UYVY);

  SamplePtr s = sample(1);
  const MediaType rgb = makeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo);
  s->SetMediaType(&rgb);
  // A sample with a type of its own is checked under the filter lock, which
  // a waiting request holds: it may come after that request gave up.
  auto a = rig.receive(s);
  MediaSample* got = nullptr;
  for (int i = 0; i < 5 && !got; ++i) {
    ASSERT_EQ(rig.r->GetSample(&got), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(got, s.get());
  ASSERT_EQ(a.get(), S_OK);
  ASSERT_EQ(rig.r->GetConnectedMediaType(&mt), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB32);
  // Later samples without a type leave it.
  auto b = rig.receive(sample(2));
  got = nullptr;
  for (int i = 0; i < 3 && !got; ++i) ASSERT_EQ(rig.r->GetSample(&got), S_OK);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(b.get(), S_OK);
  ASSERT_EQ(rig.r->GetConnectedMediaType(&mt), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB32);
}

TEST(OutputRenderer, WaitFirstSampleAndAllocators)
{
  Rig rig;
  auto t = Clock::now();
  EXPECT_EQ(WaitFirstSample(rig.r.get(), 200), 1);
  EXPECT_GE(msSince(t), 190);
  // That call let one Receive through; this one lets the next.
  auto a = rig.receive(sample(1));
  ASSERT_TRUE(done(a, 1000));
  EXPECT_EQ(a.get(), S_OK);
  auto b = rig.receive(sample(2));
  ASSERT_TRUE(waiting(*rig.r));
  EXPECT_EQ(WaitFirstSample(rig.r.get(), 500), 0);
  EXPECT_EQ(b.get(), S_OK);

  EXPECT_EQ(rig.in->NotifyAllocator(nullptr, false), E_FAIL);
  struct Broken : Allocator {
    HRESULT GetProperties(AllocatorProperties*) override { return E_FAIL; }
  };
  EXPECT_EQ(rig.in->NotifyAllocator(std::make_shared<Broken>(), false), E_FAIL);
  auto good = makeAllocator();
  AllocatorProperties p{3, 100, 1, 0}, actual;
  good->SetProperties(p, &actual);
  EXPECT_EQ(rig.in->NotifyAllocator(good, true), S_OK);
  EXPECT_EQ(rig.in->NewSegment(0, 10, 1.0), S_OK);
  EXPECT_EQ(rig.in->QueryInternalConnections(), E_NOTIMPL);
  EXPECT_EQ(rig.in->ReceiveCanBlock(), S_OK);
}

TEST(Semaphore, ReleaseToOneNeverCountsAboveOne)
{
  Semaphore s;
  for (int i = 0; i < 5; ++i) ReleaseToOne(s);
  EXPECT_EQ(s.count(), 1);
  EXPECT_EQ(s.peak(), 1);
  EXPECT_TRUE(s.tryWait());
  EXPECT_FALSE(s.wait(20));
  Semaphore limited(0, 2);
  EXPECT_TRUE(limited.release(2));
  EXPECT_FALSE(limited.release(1));
  EXPECT_EQ(limited.count(), 2);
}
