#pragma once
// The capture engine's implementation object: the graph, the builder, the
// selected devices and compressors, the setup that runs, and the state the
// event thread and the window thread share.
//
// The work is split by area, each in its own object that reaches back here:
//   KVCaptureDevice   device lists, device selection, crossbar routes, mixer
//                     inputs and the device's control interfaces;
//   KVCodecSet        compressor lists and selection, settings blocks and the
//                     audio compressor's formats;
//   KVPreviewSetup,   the preview and capture graphs and the video window;
//   KVCaptureSetup
//   KVGraphEventThread the graph events turned into notifications.
// put and get route each id to its area (kvcaptureengine.cpp).
#include "kvcaptureengine.h"

#include "klanalog.h"
#include "klcapture.h"
#include "klcom.h"
#include "kldevices.h"
#include "klfiltergraph.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kv {

class KVCaptureDevice;
class KVCodecSet;
class KVPreviewSetup;
class KVCaptureSetup;
class KVGraphEventThread;
class KVDvTransport;

// Capture states (get 2400).
constexpr int KV_STATE_NONE = 0, KV_STATE_ARMED = 1, KV_STATE_CAPTURING = 3, KV_STATE_BUILT = 5;

// Which part of the engine answers an id: Reserved ids answer E_NOTIMPL,
// None (every id the tables leave out) E_INVALIDARG.
enum class KVArea { None, Reserved, Engine, Device, Codecs };
KVArea KVPutArea(int id);
KVArea KVGetArea(int id);

// The caller's record copied over a record of defaults: a field is taken only
// when the record's size word covers it whole (the embedded preview record
// also by its own size word). The copy's size word is its full size.
void KVCopyPreviewParams(const void* record, KVPreviewParams* out);
void KVCopyCaptureParams(const void* record, KVCaptureParams* out);

// The outside classes whose availability the engine tests once.
extern const fg::Guid CLSID_KVOutsideAviWriter; // {B47CA1C5-643A-45C5-AD9B-D0DF29DDEF60}
extern const fg::Guid CLSID_KVOutsideStreamTee; // {6CAC59A8-01C1-4210-80FF-23CF2906770F}

class KVCaptureEngineImpl {
public:
  KVCaptureEngineImpl(void* userValue, KVEngineCallback callback);
  // Creates the compressor set, the graph and the builder, binds them and
  // tests the two outside classes; on failure the caller deletes the object.
  HRESULT initialize();
  virtual ~KVCaptureEngineImpl();
  virtual HRESULT put(int id, void* data);
  virtual HRESULT get(int id, void* data);

  // --- steps the areas share --------------------------------------------------------------
  // Stops and deletes the preview and capture setups and the event thread.
  void stopPreviewAndCapture();
  // Stops the preview before a format change; true when one was running.
  bool pausePreview();
  // Builds and runs the preview again after pausePreview answered true.
  void resumePreview();
  // Stops and deletes the event thread (stop flag, handle taken by an atomic
  // exchange, joined without time-out).
  void stopEventThread();
  // Sets the event thread's stop flag ahead of a stop the window asks for,
  // so that what the stopping graph raises is not taken for an error.
  void quietEventThread();
  // Posts a notification through the callback.
  void notify(uint32_t code);

  // --- the run ---------------------------------------------------------------------------------
  // Builds the preview from previewParams, starts the event thread and runs
  // the graph (put 1200 after its record is copied, and resumePreview).
  HRESULT startPreview();
  // Stops the graph, the event thread, and deletes the preview setup.
  void stopPreview();
  // Builds the capture graph from captureParams and starts it (put 1300).
  HRESULT buildAndStartCapture();
  // Starts a built capture graph: state 3, or 1 with the arm-only flag.
  HRESULT startCapture();
  // Stops the capture graph (state 5); 0x87FF0015 when it was stopped already.
  HRESULT stopCaptureGraph();
  // Stops the graph, the event thread, and deletes the capture setup (state 0).
  // tellWriteFailure: the window's own stop (put 1301), whose writer's
  // failure no event reports.
  void stopCapture(bool tellWriteFailure = false);
  // From the event thread: stops the graph through whichever setup exists;
  // a capture falls back to state 5. Never touches the event thread.
  void stopGraphOnEvent();
  // Reads the graph's event queue empty, without acting on what it held.
  void discardEvents();
  // Deletes the capture setup (state 0); the event thread must be stopped.
  void deleteCaptureSetup();
  // Takes the graph's event interface unless held (0x87FF0014).
  HRESULT takeEvents();
  // A new event thread in place of the old one.
  HRESULT startEventThread();
  // get 2402 and the output status bits of get 2403.
  HRESULT statistics(KVCaptureStats* stats);
  // The figures the last take ended with, read as its graph stopped (the
  // pictures sent at the stop among them); none from a new take's start.
  std::optional<KVCaptureStats> takeEndStatistics() const;
  // Fills the record from the capture setup's filters, whatever its state.
  void readStatistics(KVCaptureStats* stats);
  // Keeps the figures of the take whose graph has just stopped.
  void keepTakeEnd();
  int32_t outputStatus() const;

  // Test seams: when set, they build the setup in place of its build() (a
  // test's own graph), and take back what they added just before the setup
  // is deleted.
  std::function<HRESULT(KVPreviewSetup&, const KVPreviewParams&)> previewBuildForTests;
  std::function<HRESULT(KVCaptureSetup&, const KVCaptureParams&)> captureBuildForTests;
  std::function<void(KVCaptureSetup&)> captureTeardownForTests;

  // --- fields, in the order the windows' engine keeps them -------------------------------------
  void* userValue = nullptr;
  KVEngineCallback callback = nullptr;
  // The take's failure (a failed write, a lost device) was notified.
  std::atomic<bool> failureTold{false};
  // What takeEndStatistics answers (the event thread or the caller's stop
  // writes it).
  mutable std::mutex takeEndLock;
  std::optional<KVCaptureStats> takeEnd;
  std::atomic<KVGraphEventThread*> eventThread{nullptr};
  std::unique_ptr<KVCaptureDevice> device; // put 1000
  std::unique_ptr<KVCodecSet> codecs;
  bool aviWriterAvailable = false;
  bool streamTeeAvailable = false;
  // The four output flags: device delivers DV, output is DV, device delivers
  // an MPEG-2 transport stream, output is MPEG.
  std::atomic<bool> deviceDV{false}, dvOutput{false}, deviceMpeg{false}, mpegOutput{false};
  fg::IMoniker* videoMoniker = nullptr;
  fg::IMoniker* audioMoniker = nullptr;
  fg::IBaseFilter* videoFilter = nullptr;
  fg::IBaseFilter* audioFilter = nullptr;
  fg::IGraphBuilder* graph = nullptr;
  fg::ICaptureGraphBuilder2* builder = nullptr;
  fg::IMediaEventEx* events = nullptr; // counted; the event thread reads it
  KVPreviewParams previewParams;
  KVCaptureParams captureParams;
  std::unique_ptr<KVPreviewSetup> preview;
  std::unique_ptr<KVCaptureSetup> capture;
  // What the writer said of the last take it put in place.
  fg::CaptureFileResult lastTake;
  std::unique_ptr<KVDvTransport> transport;
  std::atomic<int> captureState{KV_STATE_NONE};
  // Why the video compressor took none of the pictures at the last capture
  // build that failed to connect it (the layer's words); empty otherwise.
  std::string videoRefusal;
};

} // namespace kv
