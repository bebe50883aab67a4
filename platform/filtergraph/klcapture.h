#pragma once
// The capture side's system filters and the interfaces the device-graph
// library calls on them: the file source and sink interfaces, stream control
// of the smart tee's outputs, the video window of the renderer, the AVI
// multiplexer's settings and the byte stream a file writer's input offers.
//
// Made by class id: "Smart Tee" (CLSID_SmartTee), "Async File Reader"
// (CLSID_AsyncReader, the file source), "AVI Mux" (CLSID_AviDest), "File
// Writer" (CLSID_FileWriter) and, once its library is loaded, "Video
// Renderer" (CLSID_VideoRenderer). The Dump filter is a filter file of its
// own, "MSDump" in <hostdir>/filters/.
#include "klcom.h"

#include <functional>
#include <memory>
#include <string>

namespace fg {

extern const Guid CLSID_SmartTee, CLSID_AsyncReader, CLSID_AviDest, CLSID_FileWriter, CLSID_VideoRenderer;
// {36A5F770-FE4C-11CE-A8ED-00AA002FEAB5}: the class the Dump filter file makes.
extern const Guid CLSID_Dump;

extern const Guid IID_IFileSourceFilter, IID_IFileSinkFilter, IID_IFileSinkFilter2, IID_IAMStreamControl,
    IID_IVideoWindow, IID_IBasicVideo, IID_IConfigAviMux, IID_IConfigInterleaving, IID_IStream,
    IID_ICaptureFileResult;

// Planar YUV 4:2:0 (Y, then U, then V), which the DV decoder offers last
// and the video renderer prefers: the decoder's own pictures, copied.
extern const Guid MEDIASUBTYPE_I420;

// The DV stream description of an interleaved DV type's format block.
extern const Guid FORMAT_DvInfo;
struct DvInfo {
  uint32_t dwDVAAuxSrc = 0, dwDVAAuxCtl = 0, dwDVAAuxSrc1 = 0, dwDVAAuxCtl1 = 0;
  uint32_t dwDVVAuxSrc = 0, dwDVVAuxCtl = 0, dwDVReserved[2] = {};
};
static_assert(sizeof(DvInfo) == 32);

// A file a source reads. Names are whole paths in the system's separators.
class IFileSourceFilter : public virtual Unknown {
public:
  // mt may be null. VFW_E_NOT_FOUND for a file that is not there;
  // VFW_E_WRONG_STATE once the output is connected.
  virtual HRESULT Load(const std::string& fileName, const MediaType* mt) = 0;
  virtual HRESULT GetCurFile(std::string* fileName, MediaType* mt) = 0;
};

// The file a writer writes.
class IFileSinkFilter : public virtual Unknown {
public:
  virtual HRESULT SetFileName(const std::string& fileName, const MediaType* mt) = 0;
  virtual HRESULT GetCurFile(std::string* fileName, MediaType* mt) = 0;
};
constexpr unsigned long AM_FILE_OVERWRITE = 1;
// The file writer keeps what it wrote when it stops, as a capture that the
// stop ends needs; without it only a stream that ended makes a file.
constexpr unsigned long KL_FILE_KEEP_ON_STOP = 0x100;
class IFileSinkFilter2 : public IFileSinkFilter {
public:
  virtual HRESULT SetMode(unsigned long flags) = 0;
  virtual HRESULT GetMode(unsigned long* flags) = 0;
};

// Starting and stopping the flow through an output pin while the graph runs.
// A null time means at once; the cookies are carried, never sent.
class IAMStreamControl : public virtual Unknown {
public:
  virtual HRESULT StartAt(const int64_t* time, unsigned long cookie) = 0;
  // sendExtra: let one more sample through after the stop time.
  virtual HRESULT StopAt(const int64_t* time, bool sendExtra, unsigned long cookie) = 0;
  // 1 while samples flow, 0 while stopped.
  virtual HRESULT GetInfo(long* flowing) = 0;
};

// The window a renderer draws into. The owner is a widget's native window id;
// the video shows in a child of it at the position given.
constexpr long WS_CHILD = 0x40000000, WS_CLIPSIBLINGS = 0x04000000, WS_CLIPCHILDREN = 0x02000000;
class IVideoWindow : public virtual Unknown {
public:
  virtual HRESULT put_Owner(intptr_t owner) = 0;
  virtual HRESULT get_Owner(intptr_t* owner) = 0;
  virtual HRESULT put_WindowStyle(long style) = 0;
  virtual HRESULT get_WindowStyle(long* style) = 0;
  virtual HRESULT SetWindowPosition(long left, long top, long width, long height) = 0;
  virtual HRESULT GetWindowPosition(long* left, long* top, long* width, long* height) = 0;
  virtual HRESULT put_Visible(long visible) = 0; // OATRUE or OAFALSE
  virtual HRESULT get_Visible(long* visible) = 0;

  // The window as the capture engine places it: whether it shows itself
  // once pictures come, the widget (native id, 0 none) that gets its mouse
  // and key events, raising it, hiding the cursor over it (hide true), and
  // full screen (OATRUE) or back in its owner (OAFALSE).
  virtual HRESULT put_AutoShow(long autoShow) = 0;
  virtual HRESULT get_AutoShow(long* autoShow) = 0;
  virtual HRESULT put_MessageDrain(intptr_t drain) = 0;
  virtual HRESULT get_MessageDrain(intptr_t* drain) = 0;
  virtual HRESULT SetWindowForeground(long focus) = 0;
  virtual HRESULT HideCursor(bool hide) = 0;
  virtual HRESULT IsCursorHidden(bool* hidden) = 0;
  virtual HRESULT put_FullScreenMode(long mode) = 0;
  virtual HRESULT get_FullScreenMode(long* mode) = 0;
};

// The toolkit's windows named by native id, for code that must not link the
// toolkit: the renderer's library answers once it is registered; before
// that no id names a window.
struct NativeWindowOps {
  // Whether a live widget has that id.
  std::function<bool(intptr_t id)> isWindow;
  // Its outer rectangle and its client area, both in its parent's terms.
  std::function<bool(intptr_t id, Rect* window, Rect* client)> rects;
  // Makes its outer size width × height, where it is.
  std::function<bool(intptr_t id, long width, long height)> resizeOuter;
};
void SetNativeWindowOps(NativeWindowOps ops);
bool IsNativeWindow(intptr_t id);
bool NativeWindowRects(intptr_t id, Rect* window, Rect* client);
bool ResizeNativeWindow(intptr_t id, long width, long height);

// The video's size, and the size the picture is scaled to.
class IBasicVideo : public virtual Unknown {
public:
  virtual HRESULT GetVideoSize(long* width, long* height) = 0;
  virtual HRESULT put_DestinationWidth(long width) = 0;
  virtual HRESULT put_DestinationHeight(long height) = 0;
  virtual HRESULT get_DestinationWidth(long* width) = 0;
  virtual HRESULT get_DestinationHeight(long* height) = 0;
  // The part of the picture shown (the whole picture by default) and where
  // the destination starts in the window.
  virtual HRESULT put_SourceLeft(long left) = 0;
  virtual HRESULT put_SourceTop(long top) = 0;
  virtual HRESULT put_SourceWidth(long width) = 0;
  virtual HRESULT put_SourceHeight(long height) = 0;
  virtual HRESULT put_DestinationLeft(long left) = 0;
  virtual HRESULT put_DestinationTop(long top) = 0;
  // The destination becomes the whole window.
  virtual HRESULT SetDefaultDestinationPosition() = 0;
};

// The AVI multiplexer's settings.
class IConfigAviMux : public virtual Unknown {
public:
  // The input (0, 1, ...) whose length the others follow; -1: none.
  virtual HRESULT SetMasterStream(long stream) = 0;
  virtual HRESULT GetMasterStream(long* stream) = 0;
  // Whether an old-style index ("idx1") goes into the first part of the file.
  virtual HRESULT SetOutputCompatibilityIndex(bool on) = 0;
  virtual HRESULT GetOutputCompatibilityIndex(bool* on) = 0;
};
enum InterleavingMode { INTERLEAVE_NONE = 0, INTERLEAVE_CAPTURE = 1, INTERLEAVE_FULL = 2, INTERLEAVE_NONE_BUFFERED = 3 };
class IConfigInterleaving : public virtual Unknown {
public:
  virtual HRESULT put_Mode(InterleavingMode mode) = 0;
  virtual HRESULT get_Mode(InterleavingMode* mode) = 0;
  // 100 ns units; null leaves a value.
  virtual HRESULT put_Interleaving(const int64_t* leave, const int64_t* preroll) = 0;
  virtual HRESULT get_Interleaving(int64_t* leave, int64_t* preroll) = 0;
};

// The bytes of the file a writer's input pin leads to.
class IStream : public virtual Unknown {
public:
  enum Origin { Set = 0, Current = 1, End = 2 };
  virtual HRESULT Seek(int64_t offset, Origin origin, int64_t* position) = 0;
  virtual HRESULT Write(const void* data, unsigned long size, unsigned long* written) = 0;
  virtual HRESULT Read(void* data, unsigned long size, unsigned long* read) = 0;
  // A multiplexer that fills in its file's headers last holds the file from
  // its start: an end of stream that reaches the writer before the
  // multiplexer is done (a capture limit) then leaves the file to it, and
  // only its Commit puts the file in place.
  virtual HRESULT Hold() = 0;
  // The file is whole at `size` bytes (-1: as long as it is; what lies
  // beyond goes) and holds `frames` frames (-1 unknown): it takes the
  // target's place. After a failed write the file can still be closed this
  // way, within the bytes it already holds.
  virtual HRESULT Commit(int64_t size, int64_t frames) = 0;
};

// What became of the file a "File Writer" or the Dump filter wrote, for the
// capture tools to tell the user: read it once the graph has stopped (after
// EC_ERRORABORT too). A failed write that left nothing whole keeps an older
// file of the name as it was (kept false, writeFailed true).
struct CaptureFileResult {
  bool kept = false;        // the new file is in place (under `file`)
  bool writeFailed = false; // a write failed, the stop's last one included
  int64_t frames = -1;      // the frames the file holds; -1 unknown
  int64_t bytes = 0;        // its length when kept
  std::string file;         // where it was kept: the target, or beside it when the name was taken meanwhile
  // Where it is not under its own name: where and why, for the user (the
  // name was taken meanwhile, or its commit could not finish).
  std::string note;
  bool unfinished = false; // kept, but its commit could not finish
};
// Asked of the writer by id, as the Dump filter is a module of its own.
class ICaptureFileResult : public virtual Unknown {
public:
  virtual HRESULT GetResult(CaptureFileResult* result) = 0;
};
// False when the filter is no writer that answers it.
bool GetCaptureFileResult(Filter* writer, CaptureFileResult* result);

// "Audio Renderer", the default renderer of sound (CLSID_DSoundRender):
// the sound device's output, or where there is none a renderer that takes
// the samples and drops them. The bytes it took (-1 for another filter).
extern const Guid CLSID_DSoundRender;
int64_t AudioRendererBytes(Filter* renderer);

// Where the Audio Renderer's sound goes: the default sound output (ALSA),
// or what a test puts in its place. One is opened each time the renderer
// leaves the stopped state, and closed when it stops.
class AudioOutput {
public:
  virtual ~AudioOutput() = default;
  // False when no device takes the PCM format; the renderer then drops the sound.
  virtual bool open(const WaveFormatEx& format) = 0;
  // A sample's bytes in order; `start` is its stream time and `now` the
  // graph clock's stream time when it is handed over (100 ns units, -1 for
  // none). False when the device went away.
  virtual bool write(const uint8_t* data, size_t bytes, int64_t start, int64_t now) = 0;
  // Holds or resumes the sound (the graph paused or running).
  virtual void pause(bool paused) = 0;
  // The graph stopped or flushed: what is queued goes.
  virtual void drop() = 0;
};
using AudioOutputMaker = std::function<std::unique_ptr<AudioOutput>()>;
// The maker the renderers use from now on; null for the default output.
void SetAudioOutputMaker(AudioOutputMaker make);

// The names the default rendering gives the DV decoder and the sound
// renderer it adds, which the capture code finds them by.
constexpr const char* kDvVideoDecoderName = "DV Video Decoder";
constexpr const char* kAudioRendererName = "Audio Renderer";

// The AVI multiplexer as the capture code makes it: no file of its own, the
// file's bytes leave through its output pin, each sample stamped with its
// byte position (start) and the position after it (end).
FilterPtr CreateAviMuxToPin();

} // namespace fg
