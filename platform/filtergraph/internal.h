#pragma once
// What the layer's filters share among themselves: the libraries' side of a
// stream description and the makers of the filters.
#include "klexportgraph.h"
#include "klfiltergraph.h"
#include "klcom.h"
#include "klstopnotice.h"

#include <memory>
#include <mutex>
#include <string>

class KLSafeFile;

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace fg {

struct StreamInfo {
  AVCodecParameters* par = avcodec_parameters_alloc();
  // The sound that travels inside an interleaved DV stream.
  AVCodecParameters* dvAudio = nullptr;
  AVRational frameRate{0, 1};
  StreamInfo() = default;
  StreamInfo(const StreamInfo&) = delete;
  StreamInfo& operator=(const StreamInfo&) = delete;
  ~StreamInfo()
  {
    avcodec_parameters_free(&par);
    avcodec_parameters_free(&dvAudio);
  }
};

// Subtypes of streams that have no FourCC or sound format tag: the codec's
// number in the libraries.
Guid codecIdGuid(int codecId);
// The codec a subtype names (AV_CODEC_ID_NONE when none).
int codecOfSubtype(const Guid& subtype, bool video);
// The subtype the splitters give a stream.
Guid subtypeOfStream(const AVCodecParameters* par);
// The FourCC an AVI file names a video codec by where libavformat's AVI
// muxer has none of its own but its reader knows one (HEVC); 0 for others.
uint32_t extraAviVideoTag(int codecId);
// Byte streams libavformat reads that have no subtype of their own.
extern const Guid MEDIASUBTYPE_OtherStream;

// Media types of decoded pictures and sound.
MediaType videoType(const Guid& subtype, int width, int height, int64_t frameDuration);
MediaType pcmType(int rate, int channels);

constexpr int64_t kUnits = 10000000; // 100 ns units a second

// The frame rate a frame duration (in 100 ns units) was made from: within a
// unit of a television or film rate, that rate exactly (333667 is
// 30000/1001, 333333 is 30); any other as near as terms below 65536 allow.
AVRational frameRateOfDuration(int64_t frameDuration);

FilterPtr makeSplitter(SystemFilter kind);
FilterPtr makeDvSplitter();
FilterPtr makeVideoDecoder(bool dvOnly);
FilterPtr makeAudioDecoder();

// The device categories as the category functions see them.
std::vector<Moniker> ListDevices(DeviceCategory category);
HRESULT BindDevice(const std::string& displayName, FilterPtr* out);
std::shared_ptr<Unknown> makeDeviceEnumerator();
// The filter mapper over the registry file (registry.cpp).
std::shared_ptr<Unknown> makeFilterMapper();
struct SimulatedDevice;
FilterPtr makeCamcorderFilter(const SimulatedDevice& device);
FilterPtr makeDvMux();
// "Audio Renderer" (CLSID_DSoundRender).
FilterPtr makeAudioRenderer();
// What a DV device's external-device interface answers from its record,
// whichever back end stands behind it.
HRESULT ExtDeviceCapability(const SimulatedDevice& device, long capability, long* value, double* dblValue);
HRESULT ExtDeviceId(const SimulatedDevice& device, uint8_t id[8]);
HRESULT ExtDeviceVersion(const SimulatedDevice& device, std::string* version);
// Enters the back ends built into the layer (the IEEE 1394 bus); called once.
void registerBuiltinBackends();
// Enters the V4L2 and ALSA back ends (linuxdevices.cpp); called once beside it.
void registerLinuxBackends();

// The capture side's system filters and interfaces, joined to the class
// table and the interface table.
void addCaptureClasses(const std::function<void(const Guid&, ClassMaker)>& add);
// The infinite tee, the MPEG-2 demultiplexer and the ACM wrapper.
void addSystemFilterClasses(const std::function<void(const Guid&, ClassMaker)>& add);
void* captureInterface(const Guid& iid, Unknown* object);
bool isSmartTee(Filter* f);
// The analog side's interfaces, asked after those of the capture side.
void* analogInterface(const Guid& iid, Unknown* object);
// The tuner, TV audio, audio input mixer and type-list interfaces (analogctl.cpp).
void* tunerInterface(const Guid& iid, Unknown* object);

// What a DV input takes: interleaved DV, or an interleaved stream that names
// no subtype.
inline HRESULT CheckDvInputType(const MediaType& mt)
{
  return mt.majortype == MEDIATYPE_Interleaved && (mt.subtype == MEDIASUBTYPE_dvsd || mt.subtype.isNull())
             ? S_OK
             : VFW_E_TYPE_NOT_ACCEPTED;
}

// The file sink interface of the writers (filewriter.cpp), over the name and
// the open file a writer holds under its filter's lock: the name changes only
// while no file is open, and reads back with an empty type.
HRESULT SetSinkFileName(std::recursive_mutex& lock, const std::unique_ptr<KLSafeFile>& file, std::string& name,
                        const std::string& fileName);
HRESULT GetSinkFileName(std::recursive_mutex& lock, const std::string& name, std::string* fileName, MediaType* mt);
class TakeSink;
HRESULT SetSinkFileName(std::recursive_mutex& lock, const TakeSink& file, std::string& name,
                        const std::string& fileName);

// The file of a take, the one protocol of the writers that record one (the
// File Writer, the Dump filter, the DV Split Writer's pieces): the file is
// written beside its name, never replaces a file that took the name while
// it ran, and once ended whole is never removed, wherever it could be put
// (finish() says where and why). Only a take that never ended whole (its
// stream cut off, nothing whole written) goes.
class TakeSink {
public:
  TakeSink();
  ~TakeSink(); // without a finish: the new file goes
  TakeSink(const TakeSink&) = delete;
  TakeSink& operator=(const TakeSink&) = delete;

  // A new take at `name`: false (errno set) where its new file cannot be made.
  bool begin(const std::string& name);
  bool open() const { return m_file != nullptr; }
  // The new file's descriptor, -1 without one.
  int fd() const;
  // The error the disk gave so far for the data sent while written (an
  // errno value, 0 none), without waiting.
  int flushError() const;
  // The take's new file goes: it never ended whole.
  void drop();

  struct End {
    bool kept = false;  // the take's bytes are in a file of the folder
    std::string file;   // where
    std::string note;   // for the user where it is not under its own name (empty else)
    bool unfinished = false; // kept, but not where a finished commit puts it
    int diskError = 0;  // the disk refused some of its data: a failed write to tell
    int error = 0;      // what kept it from its place, or from being kept
  };
  // Ends the take with its first `size` bytes (-1: all it holds), sends the
  // rest to the disk and puts it in place.
  End finish(int64_t size);

private:
  std::unique_ptr<KLSafeFile> m_file;
};

} // namespace fg

namespace fg {

// Where a writer's bytes go: a head and a body that follow each other at a
// byte position of the file. A failure leaves the bytes unwritten.
using ByteSink = std::function<HRESULT(int64_t at, const uint8_t* head, size_t headSize, const uint8_t* body,
                                       size_t bodySize)>;

// A type-1 DV AVI: one interleaved stream of whole DV frames, in RIFF parts
// of at most about 1 GB each with the OpenDML indexes, and an old-style
// index in the first part when asked for.
class DvType1Writer {
public:
  // partLimit: the bytes of one RIFF part (smaller ones for tests).
  DvType1Writer(ByteSink sink, bool compatibilityIndex, int64_t partLimit = kPartLimit);
  // The frames follow the headers, which finish() writes once the counts
  // are known. E_FAIL when the frame is no DV frame or the sink refused it;
  // once the sink refused one, every later write is refused too.
  HRESULT addFrame(const uint8_t* frame, size_t size);
  // Writes the indexes and the header. Any refused write, the header's
  // last of all, leaves the writer broken for salvage().
  HRESULT finish();
  // After a refused write: closes the file within the bytes written before
  // it (or onDisk, the file's length, when the refused write left more),
  // leaving out the fewest last frames that make room for its indexes.
  // False when no whole frame could be kept.
  bool salvage(int64_t onDisk = -1);
  bool broken() const { return m_failed; }
  // The frames in the file and, once finished, its length.
  int64_t frames() const { return m_total; }
  int64_t size() const { return m_end; }

  static constexpr int64_t kPartLimit = 1000LL * 1000 * 1000; // bytes of one RIFF part
  static constexpr int kSuperEntries = 1024;

private:
  struct Entry {
    uint32_t offset, size; // from the part's "movi" list
  };
  HRESULT closePart();
  HRESULT put(int64_t at, const std::vector<uint8_t>& bytes);
  // The bytes that close the open part when it holds that many frames.
  int64_t indexBytes(size_t frames) const;

  ByteSink m_sink;
  bool m_compat;
  int64_t m_partLimit;
  bool m_pal = true;
  uint32_t m_frameSize = 0;
  int64_t m_total = 0, m_firstPartFrames = 0;
  int64_t m_partStart = 0; // position of the part's "RIFF"
  int64_t m_moviStart = 0; // position of the part's "movi" list type
  int64_t m_end = 0;       // where the next bytes go
  int64_t m_closedEnd = 0; // where the last part closed ends
  std::vector<Entry> m_part;
  struct Super {
    int64_t offset;
    uint32_t size, duration;
  };
  std::vector<Super> m_super;
  bool m_failed = false;
};

} // namespace fg
