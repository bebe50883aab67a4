#pragma once
// The capture statistics filter: the node just in front of the file writer
// of every capture graph. Samples pass unchanged; the filter keeps the byte
// position of the file being written, stamps it on samples that come without
// one, and ends the recording with a graph event once a capture limit is
// reached. The engine sets the limits before the run and reads the byte
// count and the elapsed time through ICapStatFilter.
//
// Also here: the timecode arithmetic of the DV transport's locate command.
#include "klstopnotice.h"
#include "kltransinplace.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kv {

using fg::HRESULT;

// {02EA836C-11C4-4BED-98B3-2CDDAA934837}
extern const fg::Guid CLSID_CapStatFilter;
// {1B264D6A-17E4-4FB7-97B4-0FF6B9EEE674}
extern const fg::Guid IID_ICapStatFilter;

// Graph events of the filter (param1 and param2 are 0).
constexpr long EC_CAPSTAT_SIZE_LIMIT = 0x8201;
constexpr long EC_CAPSTAT_4GB_LIMIT = 0x8202;
constexpr long EC_CAPSTAT_DISK_FULL = 0x8203;
constexpr long EC_CAPSTAT_TIME_LIMIT = 0x8204;

// Tests stand a small volume in for FAT's 4 GB file limit: the largest file
// the FAT check lets grow (0: the real limit).
void SetFatFileLimitForTests(uint64_t bytes);

class ICapStatFilter : public virtual fg::Unknown {
public:
  // The 64-bit values come as low half then high half. E_UNEXPECTED (and
  // nothing changed) unless the filter is stopped. sizeLimit 0 and
  // timeLimitMs 0 switch those limits off; freeSpace always counts.
  virtual HRESULT setLimits(uint32_t freeSpaceLow, uint32_t freeSpaceHigh, uint32_t sizeLimitLow,
                            uint32_t sizeLimitHigh, uint32_t check4GB, uint32_t timeLimitMs,
                            uint32_t useSampleTimes) = 0;
  // Bytes written, the tick of the run's start, the tick now and the
  // milliseconds between them (the pointers are not checked). Once the take
  // has ended (its stop asked, or its time limit reached) "now" stays at
  // that end: the time is the take's, not the stop's that followed.
  virtual HRESULT getStatistics(uint64_t* bytes, uint32_t* startTick, uint32_t* nowTick, uint32_t* elapsedMs) = 0;
};

class KV_CapStatFilter;

class KV_CapStatInputPin : public fg::TransInPlaceInputPin {
public:
  explicit KV_CapStatInputPin(KV_CapStatFilter* filter);
  using fg::TransInPlaceInputPin::QueryId;
  HRESULT QueryId(std::string* id) const;
  HRESULT GetMediaType(int position, fg::MediaType* mt) const;
  std::vector<fg::MediaType> EnumMediaTypes() override;
};

class KV_CapStatOutputPin : public fg::TransInPlaceOutputPin {
public:
  explicit KV_CapStatOutputPin(KV_CapStatFilter* filter);
  using fg::TransInPlaceOutputPin::QueryId;
  HRESULT QueryId(std::string* id) const;
  HRESULT GetMediaType(int position, fg::MediaType* mt) const;
  // The upstream pin's types while the input is connected, else the own one.
  std::vector<fg::MediaType> EnumMediaTypes() override;
};

class KV_CapStatFilter : public fg::TransInPlaceFilter, public ICapStatFilter, public fg::StopNotice {
public:
  KV_CapStatFilter() = default;
  ~KV_CapStatFilter() override;
  // The filter, or null with E_OUTOFMEMORY in *result.
  static std::shared_ptr<KV_CapStatFilter> CreateInstance(fg::Unknown* outer, HRESULT* result);

  HRESULT QueryInterface(const fg::Guid& iid, void** out) override;
  uint32_t AddRef() override { return fg::Filter::AddRef(); }
  uint32_t Release() override { return fg::Filter::Release(); }

  HRESULT setLimits(uint32_t freeSpaceLow, uint32_t freeSpaceHigh, uint32_t sizeLimitLow, uint32_t sizeLimitHigh,
                    uint32_t check4GB, uint32_t timeLimitMs, uint32_t useSampleTimes) override;
  HRESULT getStatistics(uint64_t* bytes, uint32_t* startTick, uint32_t* nowTick, uint32_t* elapsedMs) override;

  HRESULT Run(int64_t start) override;
  HRESULT Stop() override;
  // The take ends where its stop is asked, unless its time limit ended it.
  void StopAsked() override;
  void BeforeStop() override {}
  // The capture streams flow from now on: the take's time, and its limit,
  // count from here rather than from the graph's run, which a compressor
  // opening its encoder may have made long before any picture came.
  void startTake();
  // Where the running take's time limit ends it on the layer's clock
  // (ClockTime); -1 without a time limit or a run.
  int64_t timeLimitEnd() const;
  HRESULT CheckInputType(const fg::MediaType&) override { return fg::S_OK; }
  HRESULT CompleteConnect(fg::PinDirection dir, fg::Pin* other) override;
  HRESULT DecideBufferSize(fg::Allocator* allocator, const fg::AllocatorProperties& request) override;
  HRESULT Receive(const fg::SamplePtr& sample) override;
  HRESULT Transform(fg::MediaSample* sample) override;

  uint64_t position() const { return m_position.load(); }

protected:
  void* GetInterface(const fg::Guid& iid) override;
  bool MakePins(std::unique_ptr<fg::TransInPlaceInputPin>* in,
                std::unique_ptr<fg::TransInPlaceOutputPin>* out) override;

private:
  // Written by the streaming thread while the application reads it.
  std::atomic<uint64_t> m_position{0};
  uint64_t m_freeSpace = 0;
  uint64_t m_sizeLimit = 0;
  uint32_t m_check4GB = 0;
  uint32_t m_timeLimitMs = 0;
  std::atomic<uint32_t> m_startTick{0};
  uint32_t m_useSampleTimes = 0;
  // Tells the time limit once: the take goes on into the file until the
  // engine stops the graph.
  void timeUp();
  void watchTime();
  void stopWatch();
  uint32_t nowOrEnd() const;

  // Set by Transform when a limit ended the run; the stop follows once the
  // receive lock is let go (under the receive lock only).
  bool m_stopPending = false;
  std::atomic<bool> m_timeTold{false};
  std::atomic<int64_t> m_startClock{-1};
  // The tick the take ended at; valid once m_ended is set.
  std::atomic<uint32_t> m_endTick{0};
  std::atomic<bool> m_ended{false};
  // The time limit is watched on a thread of its own: a compressor that
  // holds pictures back, or codes slower than the board sends them, lets no
  // sample through at the limit, and the take would run on until one came.
  std::thread m_watch;
  std::mutex m_watchLock;
  std::condition_variable m_watchWake;
  bool m_watchQuit = false; // under m_watchLock
};

// The one media type of both pins: a byte stream of fixed one-byte samples.
fg::MediaType CapStatMediaType();

// The entry by which a class table would make the filter; the engine makes
// it directly and never enters it anywhere.
struct CapStatTemplate {
  const char16_t* name;
  const fg::Guid* clsid;
  std::shared_ptr<KV_CapStatFilter> (*create)(fg::Unknown* outer, HRESULT* result);
  uint32_t merit;
};
extern const CapStatTemplate kCapStatTemplate;

// SMPTE 29.97 drop-frame numbering: 30 frames a second less two frame
// numbers in every minute that is not a multiple of ten.
int32_t DropFrameNumber(int32_t h, int32_t m, int32_t s, int32_t f);
// '(' the frame count at 25 frames a second, '!' the drop-frame number, each
// times scale; any other separator 0.
int32_t TimecodeValue(int32_t h, int32_t m, int32_t s, int32_t f, char separator, int32_t scale);

} // namespace kv
