#pragma once
// What the simulated analog boards share: their picture and sound types,
// the moving test picture and the tone, and the live source filter that
// delivers what fell due on the layer's clock (its own thread with the
// running clock; a manual clock leaves it to the test).
#include "internal.h"
#include "klanalog.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fg::sim {

struct FrameSize {
  int width, height, fps;
};
// What a board's video capture pin can deliver; the first is where it starts.
inline constexpr FrameSize kVideoCaps[] = {{176, 144, 25}, {352, 288, 25}, {352, 240, 30}, {176, 120, 30}};
inline constexpr int kAudioRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

MediaType yuy2Type(int width, int height, int fps);
MediaType pcmType(int rate, int channels);
// The board's video format of a type a caller sets (YUY2 at one of the
// sizes, a frame duration from 1/60 s to 1 s); false for another.
bool videoFormatOf(const MediaType& mt, MediaType* out);
// 16-bit PCM, mono or stereo, at one of the rates; false for another.
bool audioFormatOf(const MediaType& mt, MediaType* out);
int64_t frameDuration(const MediaType& mt);
// A board holds half a second of pictures for a graph that takes them
// slower than they come (a compressor slower than real time, a busy
// machine); a picture that finds them all taken is lost. How many of the
// pictures from `next` on are lost now that `due` of them have fallen due.
int64_t picturesLost(int64_t next, int64_t due, int64_t frameDuration);
// Moving ramps in YUY2: each frame differs from the one before in every row.
std::vector<uint8_t> picture(const MediaType& video, int64_t n);
// A 1 kHz tone, the same on every channel, from sample frame `from`.
std::vector<int16_t> tone(int64_t from, int64_t frames, int channels, int rate);

// A crossbar of composite (input 0) and S-Video (input 1) in front of the
// decoder (output 0): the route is the board's. The filter names its board
// with crossbarBoard(), whose `lock` guards its `route`.
template <class Filter_> class CompositeSVideoCrossbar : public IAMCrossbar {
public:
  HRESULT get_PinCounts(long* outputs, long* inputs) override
  {
    if (!outputs || !inputs) return E_POINTER;
    *outputs = 1;
    *inputs = 2;
    return S_OK;
  }
  HRESULT CanRoute(long output, long input) override { return output == 0 && (input == 0 || input == 1) ? S_OK : S_FALSE; }
  HRESULT Route(long output, long input) override
  {
    if (CanRoute(output, input) != S_OK) return E_INVALIDARG;
    auto& board = static_cast<Filter_*>(this)->crossbarBoard();
    std::lock_guard g(board.lock);
    board.route = input;
    return S_OK;
  }
  HRESULT get_IsRoutedTo(long output, long* input) override
  {
    if (!input) return E_POINTER;
    if (output != 0) return E_INVALIDARG;
    auto& board = static_cast<Filter_*>(this)->crossbarBoard();
    std::lock_guard g(board.lock);
    *input = board.route;
    return S_OK;
  }
  HRESULT get_CrossbarPinInfo(bool isInput, long index, long* related, long* physicalType) override
  {
    if (!related || !physicalType) return E_POINTER;
    if (isInput ? index < 0 || index > 1 : index != 0) return E_INVALIDARG;
    *related = -1;
    *physicalType = !isInput ? PhysConn_Video_VideoDecoder : index == 0 ? PhysConn_Video_Composite : PhysConn_Video_SVideo;
    return S_OK;
  }
};

// The analog decoder of a board that takes NTSC M and PAL B, its output
// always on: the standard is the board's. The filter names its board with
// decoderBoard(), whose `lock` guards its `tvFormat`.
template <class Filter_> class PalNtscDecoder : public IAMAnalogVideoDecoder {
public:
  HRESULT put_OutputEnable(long) override { return S_OK; }
  HRESULT get_OutputEnable(long* on) override { return on ? (*on = OATRUE, S_OK) : E_POINTER; }
  HRESULT get_NumberOfLines(long* lines) override
  {
    if (!lines) return E_POINTER;
    *lines = current() == AnalogVideo_NTSC_M ? 525 : 625;
    return S_OK;
  }
  HRESULT put_TVFormat(long format) override
  {
    if (format != AnalogVideo_NTSC_M && format != AnalogVideo_PAL_B) return E_INVALIDARG;
    auto& board = static_cast<Filter_*>(this)->decoderBoard();
    std::lock_guard g(board.lock);
    board.tvFormat = format;
    return S_OK;
  }
  HRESULT get_TVFormat(long* format) override
  {
    if (!format) return E_POINTER;
    *format = current();
    return S_OK;
  }
  HRESULT get_AvailableTVFormats(long* formats) override
  {
    return formats ? (*formats = AnalogVideo_NTSC_M | AnalogVideo_PAL_B, S_OK) : E_POINTER;
  }

private:
  long current()
  {
    auto& board = static_cast<Filter_*>(this)->decoderBoard();
    std::lock_guard g(board.lock);
    return board.tvFormat;
  }
};

// A live capture filter: it cannot cue while paused, refuses to run once
// its device is lost, and while it runs calls deliverDue() from its own
// thread every few milliseconds (not with a manual clock). A derived class
// must call stopThread() in its destructor.
//
// A graph's stop ends its delivery before any filter of the graph hears of
// the stop: a picture sent after the filters downstream let go of what they
// held (an encoder ending its stream) would be counted as sent and never
// reach the file.
class LiveFilter : public Filter, public StopNotice {
public:
  ~LiveFilter() override { stopThread(); }
  HRESULT GetState(int timeoutMs, FilterState* st) override;
  HRESULT Run(int64_t t) override;
  HRESULT Pause() override;
  HRESULT Stop() override;
  void StopAsked() override;
  void EndTakeAt(int64_t clockTime) override;
  void BeforeStop() override;
  // Sends what fell due since the run started.
  virtual void deliverDue() = 0;

protected:
  virtual bool lost() const = 0;
  // Called with m_deliverLock held when a run starts.
  virtual void runStarted() {}
  void stopThread();
  // Whether deliverDue() sends: running, and the graph not stopping.
  bool delivering() const { return state() == FilterState::Running && !m_ending; }
  // The time since the run started, up to where its end was asked.
  int64_t elapsed() const
  {
    const int64_t now = std::max<int64_t>(0, ClockTime() - m_runStart.load());
    const int64_t end = m_endAt.load();
    return end >= 0 ? std::min(now, end) : now;
  }
  // The pictures from `next` on that the graph was too slow to take: those
  // more than half a second behind, and at the stop every one still due.
  // Called with m_deliverLock held.
  int64_t picturesLost(int64_t next, int64_t frameDuration) const;
  std::mutex m_deliverLock;
  std::atomic<int64_t> m_runStart{0};
  // Where the take ends, from the run's start: its stop asked, or its limit
  // told ahead; -1 while neither was. Nothing falls due after it: a stop
  // that waits for a slow graph counts no pictures lost meanwhile.
  std::atomic<int64_t> m_endAt{-1};
  bool m_ending = false; // under m_deliverLock
  // Set while the stop sends what fell due: pictures the graph was too
  // slow to take by then are counted as lost, not coded now (under
  // m_deliverLock).
  bool m_closing = false;

private:
  void startThread();
  std::thread m_thread;
  std::mutex m_threadLock;
  std::condition_variable m_wake;
  bool m_quit = false;
};

// Sends one sample of bytes with its times through an output pin.
HRESULT sendSample(BaseOutputPin* pin, const uint8_t* data, size_t size, int64_t start, int64_t end);

// A capture pin's picture counts, as its dropped-frames report gives them.
struct PictureCounts {
  std::atomic<int64_t> sent{0}, dropped{0};
  void reset()
  {
    sent = 0;
    dropped = 0;
  }
  // Sends one picture through `pin`. A picture the graph did not take (a
  // file ended at its limit) is not in the take: it counts as dropped, not
  // as captured.
  HRESULT send(BaseOutputPin* pin, const uint8_t* data, size_t size, int64_t start, int64_t end);
};

} // namespace fg::sim
