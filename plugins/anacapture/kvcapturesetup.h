#pragma once
// The graphs the capture engine runs: the preview graph of put 1200, the
// capture graph of put 1300 with its named nodes, writer and statistics
// filter, and the video window placed in the capture window's preview area.
// Only one setup exists at a time, in the engine's one graph beside the
// capture filters.
#include "kvcapstatfilter.h"
#include "kvcaptureengine.h"
#include "kvoutsidefilters.h"
#include "kvpreviewwindow.h"

#include "klcapture.h"
#include "kldvdevice.h"
#include "klsystemfilters.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class KVCaptureEngineImpl;

// The record's values as far as its size word covers them, over the defaults.
template <class T> T CoveredRecord(const T& given)
{
  T out;
  const size_t n = given.size > 0 ? std::min(sizeof(T), size_t(given.size)) : 0;
  std::memcpy(static_cast<void*>(&out), &given, n);
  out.size = int32_t(sizeof(T));
  return out;
}

class KVPreviewSetup {
public:
  explicit KVPreviewSetup(KVCaptureEngineImpl* engine);
  // Stops the graph, deletes the window, removes everything downstream of
  // the capture filters.
  ~KVPreviewSetup();
  KVPreviewSetup(const KVPreviewSetup&) = delete;
  KVPreviewSetup& operator=(const KVPreviewSetup&) = delete;
  // Builds the preview graph (not run); the failure codes of the build.
  HRESULT build(const KVPreviewParams& params);
  KVPreviewWindow* window() const { return m_window.get(); }

  KVCaptureEngineImpl* engine;
  int mode = 1;
  int dvResolution = 1001;

private:
  HRESULT buildTransportStream();
  std::unique_ptr<KVPreviewWindow> m_window;
  fg::FilterPtr m_demux, m_audioDecoder, m_videoDecoder;
};

class KVCaptureSetup {
public:
  explicit KVCaptureSetup(KVCaptureEngineImpl* engine);
  // Stops the graph, removes everything it added, capture state 0.
  ~KVCaptureSetup();
  KVCaptureSetup(const KVCaptureSetup&) = delete;
  KVCaptureSetup& operator=(const KVCaptureSetup&) = delete;
  // Builds the capture graph (state 5 when it succeeds; not run).
  HRESULT build(const KVCaptureParams& params);
  KVPreviewWindow* window() const { return m_window.get(); }

  KVCaptureEngineImpl* engine;
  // The record as the build used it (output kind and master stream adjusted).
  KVCaptureParams params;
  // What the run and the statistics read.
  fg::IAMDroppedFrames* droppedFrames = nullptr;
  long droppedBase = 0, notDroppedBase = 0;
  ICapStatFilter* capStat = nullptr;
  IAviWriterParams* aviWriter = nullptr;
  std::string outputName; // with its extension (get 2404)
  bool fat = false;
  int64_t freeSpace = -1;
  bool videoPort = false;
  // The video capture pin delivers a byte stream (an MPEG transport or
  // program stream) whose samples carry no file positions.
  bool streamDevice = false;
  // The seven values handed to the statistics filter.
  uint32_t limits[7] = {};

  // The nodes the build made, for tests and teardown.
  fg::FilterPtr videoTee, audioTee, transport, demux, audioDecoder, videoDecoder, captureDemux, captureAudioDecoder,
      captureVideoDecoder, dvSplitter, dvDecoder, dvMux, aviMux, writer, statistics;

private:
  HRESULT writerStep(fg::Filter** entry);
  HRESULT previewWhileCapturing();
  fg::Filter* add(const fg::FilterPtr& f, const char* name, HRESULT* hr);
  std::unique_ptr<KVPreviewWindow> m_window;
  fg::IFileSinkFilter* m_sink = nullptr;
};

// The demultiplexer's output types on a transport stream: MPEG-2 video of
// 720 × 576 (50 Hz) or 720 × 480 with its sequence header, and MPEG audio
// layer 2, 48000 Hz stereo.
constexpr size_t kMpeg2VideoInfoBytes = 222, kMpeg1WaveFormatBytes = 40;
fg::MediaType TransportVideoType(bool fiftyHz);
fg::MediaType TransportAudioType();

// The output kind the capture graph writes (step 9 of its build): from the
// record's kind, whether the device delivers an MPEG-2 stream (transport
// or program stream), and, with a video compressor, whether its output is
// DV or MPEG-2.
int AdjustedOutputKind(int kind, bool mpegStream, bool videoCompressor, bool dvOutput, bool mpegOutput);
// The file name pattern of a kind: "%s.avi", "%s.dif", "%s.mpg"; null for a
// kind without a writer.
const char* OutputPattern(int kind);
// Whether the base name can be created as a file, without disturbing a file
// that already has that name.
bool BaseNameCreatable(const std::string& name);

} // namespace kv
