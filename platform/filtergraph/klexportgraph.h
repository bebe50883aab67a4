#pragma once
// The export side of the filter-graph layer: the video and audio compressor
// categories with their monikers, the compressors over libavcodec's
// encoders, the two sources a writer feeds (a 32-bit staging frame and PCM
// updates), the AVI multiplexer with its file writer over libavformat's AVI
// muxer, and the small builder that puts them into a graph.
//
// Samples move in the caller's thread: an Update of a source delivers
// through the compressor into the multiplexer before it returns.
#include "klfiltergraph.h"

#include <functional>

namespace fg {

// --- compressor categories ------------------------------------------------------

enum class DeviceCategory { VideoCompressor, AudioCompressor, VideoInputDevice, AudioInputDevice, Crossbar };

// One entry of a category: its friendly name and the display name that binds
// it again.
struct Moniker {
  std::string friendlyName;
  std::string displayName;
};

// Filters registered into a category come first, in the order registered;
// then the compressors over libavcodec's encoders that the AVI muxer can
// store, in one fixed order (those the libraries lack are left out). The
// devices (video and audio input, crossbars) are those of the offered back
// ends, in their order.
std::vector<Moniker> EnumerateCategory(DeviceCategory category);
// The filter a display name stands for; E_INVALIDARG for an empty name,
// VFW_E_NOT_FOUND for one no entry has.
HRESULT BindMoniker(const std::string &displayName, FilterPtr *out);

using FilterFactory = std::function<FilterPtr()>;
// Adds a filter of this system to a category under its friendly name; a name
// registered again replaces the earlier entry. Returns its display name.
std::string RegisterCategoryFilter(DeviceCategory category, const std::string &friendlyName, FilterFactory make);
HRESULT UnregisterCategoryFilter(DeviceCategory category, const std::string &friendlyName);

// A compressor over the libavcodec encoder of that name: one input pin that
// takes 32-bit RGB (bottom row first) or 16-bit PCM, and accepts a type only
// when the encoder opens with it; one output pin of the codec's type. With
// byteStream its output is the codec's bytes in blocks of 64 KiB, as an
// encoder filter writing an elementary stream delivers it; null when the
// libraries have no such encoder.
FilterPtr CreateAvCompressor(const std::string &encoderName, bool byteStream = false);
// Holds back every video compressor of CreateAvCompressor: `hold` runs on
// the streaming thread before each picture is coded, as a slow codec or a
// busy machine would take its time (a test's seam; null: none).
void SetCompressorHold(std::function<void()> hold);
// Why a video compressor of CreateAvCompressor codes no pictures of that
// size and frame duration (the sizes it takes, or the rate), in words for
// its user; empty when it takes them or is no such compressor.
std::string VideoCompressorRefusal(Filter *compressor, int width, int height, int64_t frameDuration);

// --- sources ----------------------------------------------------------------------------

// A picture source: a staging frame of 32-bit pixels, top row first, that the
// writer fills between Lock and Unlock; Update sends it on as one sample.
class StagingSource : public Filter {
public:
  StagingSource(int width, int height, int64_t frameDuration);
  ~StagingSource() override;
  int GetPinCount() override { return 1; }
  Pin *GetPin(int n) override;
  // The first row and the pitch in bytes; E_UNEXPECTED while locked.
  HRESULT Lock(uint8_t **rows, int *pitch);
  HRESULT Unlock();
  // Sends the frame with these times (100 ns).
  HRESULT Update(int64_t start, int64_t end);
  HRESULT SendEndOfStream();
  int width() const { return m_width; }
  int height() const { return m_height; }

private:
  class OutPin;
  int m_width, m_height;
  std::vector<uint8_t> m_frame;
  bool m_locked = false;
  std::unique_ptr<OutPin> m_pin;
};

// A sound source: interleaved 16-bit PCM sent in updates of at most the
// buffer's size, each stamped with the time of its first sample.
class PcmSource : public Filter {
public:
  PcmSource(int rate, int channels, int bits);
  ~PcmSource() override;
  int GetPinCount() override { return 1; }
  Pin *GetPin(int n) override;
  // Sends `bytes` bytes (whole sample frames) as one sample.
  HRESULT Update(const uint8_t *pcm, long bytes);
  HRESULT SendEndOfStream();
  int rate() const { return m_rate; }
  int blockAlign() const { return m_block; }

private:
  class OutPin;
  int m_rate, m_channels, m_block;
  int64_t m_frames = 0; // sample frames sent so far
  std::unique_ptr<OutPin> m_pin;
};

// The type each source offers.
MediaType rgb32Type(int width, int height, int64_t frameDuration);
MediaType pcm16Type(int rate, int channels, int bits);

// --- the multiplexer and the builder -------------------------------------------

// The AVI multiplexer writing into one file. It has one free input pin at
// any time; each connection adds the next. The file is made when the graph
// starts (so a graph that never runs leaves none) and finished when every
// connected input has ended or the filter stops. A compressed input whose
// samples are fixed-size blocks of a byte stream is cut into frames by the
// codec's parser first, so the file holds one chunk per frame.
FilterPtr CreateAviMux(const std::string &fileName);
// The same writer making a WAVE file: one sound input, no pictures.
FilterPtr CreateWaveMux(const std::string &fileName);
// The file's state: 0 none made yet, 1 written to, 2 finished whole, -1
// failed (a write, or finishing the file, did not succeed).
int AviMuxState(Filter *mux);

class IFileSinkFilter;

class CaptureGraphBuilder : public virtual Unknown {
public:
  HRESULT SetFiltergraph(FilterGraph *graph);
  // MEDIASUBTYPE_Avi or MEDIASUBTYPE_WAVE: adds the multiplexer with its
  // file writer.
  HRESULT SetOutputFileName(const Guid &subtype, const std::string &file, FilterPtr *mux);
  // Connects the source's output through the compressor (when there is one)
  // into the multiplexer's free input.
  HRESULT RenderStream(Filter *source, Filter *compressor, Filter *mux);

  // The capture form of the file output (MEDIASUBTYPE_Avi only): an "AVI
  // Mux" whose output feeds a "File Writer" of the file; both answered,
  // counted (sink may be null).
  HRESULT SetOutputFileName(const Guid &subtype, const std::string &file, Filter **mux, IFileSinkFilter **sink);
  // Renders the source's output pin of that category and major type (null:
  // any; the source may be a pin) through the intermediate filter (when
  // given) into the sink, or with no sink into a new "Video Renderer". A
  // source with a capture pin but no preview pin gets a "Smart Tee" behind
  // its capture pin: its capture output serves the capture category, its
  // preview output the preview category (answered VFW_S_NOPREVIEWPIN).
  HRESULT RenderStream(const Guid *category, const Guid *type, Unknown *source, Filter *intermediate, Filter *sink);
  // Starts and stops the flow of every output of that category (and major
  // type) that has stream control, on the filter or (null) in the whole
  // graph. A null time is now, MAX_TIME never. S_FALSE when no pin matched.
  HRESULT ControlStream(const Guid *category, const Guid *type, Filter *filter, const int64_t *start,
                        const int64_t *stop, unsigned long startCookie, unsigned long stopCookie);

  // The index-th pin of the source (a filter, or a pin standing for itself)
  // of that direction, category and major type (null: any), and unconnected
  // when asked; counted. E_FAIL when there is none.
  HRESULT FindPin(Unknown *source, PinDirection dir, const Guid *category, const Guid *type, bool unconnected,
                  int index, Pin **out);
  // The interface on the filter itself (no category given), on its pins of
  // that category and type, then on the filters upstream and downstream of
  // it; counted. E_NOINTERFACE when none answers. LOOK_UPSTREAM_ONLY (or
  // LOOK_DOWNSTREAM_ONLY) as the category: the filter, its input (output)
  // pins and the filters upstream (downstream) only.
  HRESULT FindInterface(const Guid *category, const Guid *type, Filter *filter, const Guid &iid, void **out);

private:
  // The default rendering of an output pin: pictures to a "Video Renderer",
  // sound to an "Audio Renderer", interleaved DV split and decoded into both.
  HRESULT renderDefault(Pin *out, HRESULT result);
  FilterPtr addConnected(Pin *out, const Guid &clsid, const char *name, HRESULT *hr);
  FilterGraph *m_graph = nullptr;
};

} // namespace fg
