#pragma once
// DV material for the stream node tests: files ffmpeg makes once per
// program (a type-2 DV AVI and raw DV of the same colour bars and tone),
// the raw frames in memory, a source that pushes them as an interleaved DV
// stream (as a live camcorder delivers it) in the test's own thread, and the
// build and teardown orders of the node protocol.
#include "command.h"
#include "kvfilterbase.h"
#include "kvgraphbase.h"

#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace dvt {

using namespace fg;

constexpr int kFrames = 10;
constexpr long kPalFrame = 144000;

struct Material {
  QString folder, type2Avi, rawDif;
  std::vector<std::vector<uint8_t>> frames;
};

inline const Material& material()
{
  static QTemporaryDir dir;
  static Material m = [] {
    Material r;
    r.folder = dir.path();
    r.type2Avi = r.folder + "/bars2.avi";
    r.rawDif = r.folder + "/bars.dif";
    const std::string seconds = std::to_string(kFrames / 25.0);
    const std::string args = " -v error -f lavfi -i smptebars=size=720x576:rate=25:duration=" + seconds +
                             " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + seconds +
                             " -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ar 48000 -ac 2 -y ";
    command::run("ffmpeg" + args + command::quoted(r.type2Avi.toStdString()));
    command::run("ffmpeg" + args + "-f dv " + command::quoted(r.rawDif.toStdString()));
    std::ifstream in(r.rawDif.toStdString(), std::ios::binary);
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at + kPalFrame <= all.size(); at += kPalFrame)
      r.frames.emplace_back(all.begin() + long(at), all.begin() + long(at + kPalFrame));
    return r;
  }();
  return m;
}

// Interleaved DV pushed by the test: no stream description, only the type,
// as a camcorder's capture pin offers it.
class DvPushSource : public Filter {
public:
  DvPushSource() : m_pin(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  HRESULT push(const std::vector<uint8_t>& frame)
  {
    SamplePtr s;
    HRESULT hr = m_pin.GetDeliveryBuffer(&s, long(frame.size()));
    if (failed(hr)) return hr;
    std::memcpy(s->data(), frame.data(), frame.size());
    s->SetActualDataLength(long(frame.size()));
    const int64_t start = m_sent * 400000, end = start + 400000;
    s->SetTime(&start, &end);
    s->SetSyncPoint(true);
    ++m_sent;
    return m_pin.Deliver(s);
  }
  HRESULT endOfStream() { return m_pin.DeliverEndOfStream(); }

private:
  class Out : public BaseOutputPin {
  public:
    explicit Out(Filter* f) : BaseOutputPin(f, "Capture") {}
    std::vector<MediaType> EnumMediaTypes() override
    {
      MediaType mt;
      mt.majortype = MEDIATYPE_Interleaved;
      mt.subtype = MEDIASUBTYPE_dvsd;
      mt.formattype = FORMAT_None;
      mt.bFixedSizeSamples = true;
      mt.lSampleSize = kPalFrame;
      return {mt};
    }
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      return mt.majortype == MEDIATYPE_Interleaved ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }

  protected:
    void DecideBufferSize(AllocatorProperties* p) override
    {
      p->cBuffers = 4;
      p->cbBuffer = kPalFrame;
    }
  };
  Out m_pin;
  int64_t m_sent = 0;
};

// The push source as a source node.
class PushNode : public KVFilterBase {
public:
  explicit PushNode(KVGraphBase* g) : KVFilterBase(g, "push source"), source(std::make_shared<DvPushSource>()) {}
  IPin* outputPin(int n) override { return n == 0 ? m_out : nullptr; }
  void createFilters() override { graph->graph->AddFilter(source, "Push Source"); }
  void findOutputPins() override
  {
    graph->findPin(&m_out, static_cast<IBaseFilter*>(source.get()), PinDirection::Output, nullptr, nullptr, true, 0);
    outputType0 = m_out ? MEDIATYPE_Interleaved : GUID_NULL;
  }
  void releaseOutputPins() override
  {
    graph->releasePin(&m_out);
    outputType0 = GUID_NULL;
  }
  void destroyFilters() override
  {
    if (graph->graph) graph->graph->RemoveFilter(source.get());
  }
  std::shared_ptr<DvPushSource> source;

private:
  IPin* m_out = nullptr;
};

// The container orders of the node protocol.
inline void buildSource(KVFilterBase* n)
{
  n->createFilters();
  n->connectInternal();
  n->findOutputPins();
}
inline void buildTee(KVFilterBase* n)
{
  n->createFilters();
  n->connectInputs();
  n->connectInternal();
  n->findOutputPins();
}
inline void buildFed(KVFilterBase* n)
{
  n->createFilters();
  n->connectInputs();
  n->connectInternal();
}
inline void tearFed(KVFilterBase* n)
{
  n->disconnectInternal();
  n->disconnectInputs();
  n->releaseInputPins();
  n->destroyFilters();
}
inline void tearTee(KVFilterBase* n)
{
  n->releaseOutputPins();
  tearFed(n);
}
inline void tearSource(KVFilterBase* n)
{
  n->releaseOutputPins();
  n->disconnectInternal();
  n->destroyFilters();
}

// ffprobe's answer for one stream entry, e.g. "codec_name".
inline std::string probe(const QString& file, const std::string& stream, const std::string& entries,
                         const std::string& extra = "")
{
  std::string out = command::run("ffprobe -v error " + extra + " -select_streams " + stream + " -show_entries stream=" +
                                 entries + " -of default=nw=1:nk=1 " + command::quoted(file.toStdString()));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::vector<uint8_t> readAll(const QString& file)
{
  std::ifstream in(file.toStdString(), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace dvt
