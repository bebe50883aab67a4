#pragma once
// What the simulated MPEG devices (the Heron device and the PKR200-class
// boards) share: the MPEG-2 program stream their encoder delivers, paced by
// the layer's clock while the capture filter runs; the capture pin that
// offers it; the input pins that take what they are given; the tagged
// stream the Heron multiplexer hands a device on playback, and how a device
// records what reaches it.
#include "internal.h"
#include "klheron.h"
#include "klsystemfilters.h"

#include <functional>
#include <thread>

namespace fg {

// What the Heron multiplexer hands the device: each sample one tag byte
// ('A' sound, 'V' video) and the bytes as they came.
extern const Guid MEDIASUBTYPE_HeronMux;

// Appends what arrived (the first SimulatedHeron::kKeep bytes are kept).
void Arrive(SimulatedHeron::Arrival& a, const MediaType* type, const uint8_t* p, size_t n);
// A sample of the multiplexer's tagged stream into the device's sound or video.
void ArriveTagged(SimulatedHeron::Arrival& audio, SimulatedHeron::Arrival& video, const SamplePtr& s);

// An MPEG program stream (MPEG-2 video 0xE0, MPEG audio 0xC0 at 48 kHz)
// made picture by picture with libavcodec and libavformat; its bytes go to
// the sink as they leave the multiplexer.
class StreamMaker {
public:
  using Sink = std::function<void(const uint8_t*, size_t)>;
  explicit StreamMaker(Sink sink);
  ~StreamMaker();
  StreamMaker(const StreamMaker&) = delete;
  StreamMaker& operator=(const StreamMaker&) = delete;

  bool open(int width, int height, bool ntsc, int bitRate, int gopN, int gopM);
  // One picture (moving colour bars) and the sound of its length.
  bool frame();
  void close();

  struct Codec;

private:
  std::unique_ptr<Codec> d;
};

// The encoder's numbers of a paced stream.
struct StreamSettings {
  int width = 720, height = 480, bitRate = 6000000, gopN = 15, gopM = 3;
  bool ntsc = true;
};

// Delivers a program stream out of a device's capture pin while the filter
// runs: one picture per frame period of the layer's clock, on a thread of
// its own. The settings are read when it starts.
class StreamPacer {
public:
  using Settings = std::function<StreamSettings()>;
  // delivered counts the bytes handed on.
  StreamPacer(Filter* filter, BaseOutputPin* pin, Settings settings, std::function<void(size_t)> delivered);
  ~StreamPacer();
  void start();
  void stop();
  // False from now on: nothing more is delivered (a device that went away).
  void setLive(bool live) { m_live = live; }

private:
  void stream();
  void deliver(const uint8_t* p, size_t size);

  Filter* m_filter;
  BaseOutputPin* m_pin;
  Settings m_settings;
  std::function<void(size_t)> m_delivered;
  std::atomic<bool> m_live{true};
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_quit = false;
};

// A device's capture pin: an MPEG-2 program stream.
class MpegStreamPin : public BaseOutputPin {
public:
  explicit MpegStreamPin(Filter* f) : BaseOutputPin(f, "Capture") {}
  static MediaType type();
  std::vector<MediaType> EnumMediaTypes() override { return {type()}; }
  HRESULT CheckMediaType(const MediaType& mt) override;
  Guid Category() const override { return PIN_CATEGORY_CAPTURE; }

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 4, 4096);
  }
};

// An input pin that takes the types check accepts and hands each sample to take.
class TakingInput : public BaseInputPin {
public:
  using TypeCheck = std::function<bool(const MediaType&)>;
  using Take = std::function<HRESULT(const SamplePtr&, const MediaType&)>;
  TakingInput(Filter* f, std::string name, TypeCheck check, Take take)
      : BaseInputPin(f, std::move(name)), m_check(std::move(check)), m_take(std::move(take))
  {
  }
  HRESULT CheckMediaType(const MediaType& mt) override { return m_check(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT Receive(const SamplePtr& s) override
  {
    const HRESULT hr = BaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    return m_take(s, m_mt);
  }
  std::function<void()> onBreak;

protected:
  void BreakConnect() override
  {
    BaseInputPin::BreakConnect();
    if (onBreak) onBreak();
  }

private:
  TypeCheck m_check;
  Take m_take;
};

// The multiplexer's tagged stream, as a device's playback input takes it.
bool IsHeronMuxStream(const MediaType& mt);

} // namespace fg
