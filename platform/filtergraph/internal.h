#pragma once
// What the layer's filters share among themselves: the libraries' side of a
// stream description and the makers of the filters.
#include "klexportgraph.h"
#include "klfiltergraph.h"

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
// Byte streams libavformat reads that have no subtype of their own.
extern const Guid MEDIASUBTYPE_OtherStream;

// Media types of decoded pictures and sound.
MediaType videoType(const Guid& subtype, int width, int height, int64_t frameDuration);
MediaType pcmType(int rate, int channels);

constexpr int64_t kUnits = 10000000; // 100 ns units a second

FilterPtr makeSplitter(SystemFilter kind);
FilterPtr makeDvSplitter();
FilterPtr makeVideoDecoder(bool dvOnly);
FilterPtr makeAudioDecoder();

// The video input category as the category functions see it.
std::vector<Moniker> ListVideoInputDevices();
HRESULT BindVideoInputDevice(const std::string& displayName, FilterPtr* out);
std::shared_ptr<Unknown> makeDeviceEnumerator();
struct SimulatedDevice;
FilterPtr makeCamcorderFilter(const SimulatedDevice& device);
FilterPtr makeDvMux();
// Enters the back ends built into the layer (the IEEE 1394 bus); called once.
void registerBuiltinBackends();

} // namespace fg
