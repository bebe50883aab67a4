#pragma once
// Capture graphs for tests of a capture's file: sources that push what the
// test gives (DV frames, or pictures and sound through the export graph's
// sources), the AVI multiplexer as the capture code makes it and the "File
// Writer", a capture under a file-size limit, and the file read back by
// ffprobe.
#include "command.h"
#include "dvavifile.h"
#include "filesizelimit.h"
#include "klcapture.h"
#include "klexportgraph.h"
#include "klfilterkit.h"
#include "klfiltergraph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace capfile {

using namespace fg;

// One output pin of the type given; the test pushes its samples.
class PushSource : public Filter {
public:
  PushSource(MediaType mt, long bufferSize) : m_pin(this, std::move(mt), bufferSize) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  Pin* pin() { return &m_pin; }
  // n bytes as one sample, stamped with times when start >= 0.
  HRESULT push(const uint8_t* data, long n, int64_t start = -1, int64_t end = -1)
  {
    SamplePtr s;
    HRESULT hr = m_pin.GetDeliveryBuffer(&s, n);
    if (failed(hr)) return hr;
    std::memcpy(s->data(), data, size_t(n));
    s->SetActualDataLength(n);
    if (start >= 0) s->SetTime(&start, &end);
    s->SetSyncPoint(true);
    return m_pin.Deliver(s);
  }
  HRESULT end() { return m_pin.DeliverEndOfStream(); }

private:
  class Out : public BaseOutputPin {
  public:
    Out(Filter* f, MediaType mt, long size) : BaseOutputPin(f, "Out"), m_type(std::move(mt)), m_size(size) {}
    std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      return mt.majortype == m_type.majortype && mt.subtype == m_type.subtype ? S_OK : S_FALSE;
    }

  protected:
    void DecideBufferSize(AllocatorProperties* p) override
    {
      p->cBuffers = 2;
      p->cbBuffer = m_size;
    }

  private:
    MediaType m_type;
    long m_size;
  };
  Out m_pin;
};

// An interleaved DV stream, as a camcorder's capture pin delivers it.
inline MediaType dvType()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Interleaved;
  mt.subtype = MEDIASUBTYPE_dvsd;
  return mt;
}

// A byte stream a capture writes as it comes (raw DV, MPEG).
inline MediaType streamType()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  return mt;
}

inline FilterPtr make(const Guid& clsid)
{
  void* p = nullptr;
  if (failed(CreateInstance(clsid, IID_IBaseFilter, &p)) || !p) return nullptr;
  FilterPtr f = SharedOf(static_cast<Filter*>(p));
  static_cast<Filter*>(p)->Release();
  return f;
}

inline Pin* firstPin(Filter* f, PinDirection dir)
{
  for (int i = 0; i < f->GetPinCount(); ++i)
    if (Pin* p = f->GetPin(i); p && p->QueryDirection() == dir && !p->ConnectedTo()) return p;
  return nullptr;
}

inline HRESULT connect(FilterGraph& g, Filter* from, Filter* to)
{
  Pin* out = firstPin(from, PinDirection::Output);
  Pin* in = firstPin(to, PinDirection::Input);
  return out && in ? g.ConnectDirect(out, in, nullptr) : VFW_E_NOT_FOUND;
}

// The graph's events until none comes within the time given.
inline std::vector<long> events(FilterGraph& g, long waitMs = 0)
{
  std::vector<long> codes;
  long code;
  intptr_t p1, p2;
  while (g.GetEvent(&code, &p1, &p2, waitMs) == S_OK) codes.push_back(code);
  return codes;
}

inline std::string bytesOf(const std::string& path)
{
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string b(in ? size_t(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(b.data(), std::streamsize(b.size()));
  return b;
}

// The video frames ffprobe decodes, -1 when it reads no video.
inline int64_t framesRead(const std::string& path)
{
  const std::string out = command::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                       "stream=nb_read_frames -of csv=p=0 " + command::quoted(path));
  return out.empty() || out[0] < '0' || out[0] > '9' ? -1 : std::stoll(out);
}

// What ffmpeg says while decoding the whole file: "" for a whole file.
inline std::string decodeErrors(const std::string& path)
{
  return command::run("ffmpeg -v error -i " + command::quoted(path) + " -f null - 2>&1");
}

inline uint32_t le32(const std::string& b, size_t at)
{
  return at + 4 > b.size() ? 0
                           : uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
                                 uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// A closed AVI file: its RIFF size is its length, and the old-style index
// or an OpenDML index is there.
inline void expectClosedAvi(const std::string& path)
{
  const std::string b = bytesOf(path);
  ASSERT_GT(b.size(), 12u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(b, 4), b.size() - 8);
  EXPECT_NE(b.find("idx1"), std::string::npos);
}

// The capture graph of the tests: DV frames into a type-1 DV AVI, or
// pictures of width x height with mono sound into libavformat's AVI,
// through the AVI multiplexer into the "File Writer" of `target`.
struct AviCapture {
  FilterGraph g;
  FilterPtr mux = CreateAviMuxToPin(), writer = make(CLSID_FileWriter);
  std::vector<dvavi::Frame> dv;
  std::shared_ptr<PushSource> dvSource;
  std::shared_ptr<StagingSource> pictures;
  std::shared_ptr<PcmSource> sound;
  bool ok = false;

  AviCapture(const std::string& target, bool withDv, int width = 64, int height = 48)
  {
    if (!writer || failed(g.AddFilter(mux, "AVI Mux")) || failed(g.AddFilter(writer, "File Writer")) ||
        failed(dynamic_cast<IFileSinkFilter*>(writer.get())->SetFileName(target, nullptr)) ||
        failed(connect(g, mux.get(), writer.get())))
      return;
    if (withDv) {
      dv = dvavi::framesOf(dvavi::makeDv(target.substr(0, target.rfind('/')) + "/src.dif", 3));
      dvSource = std::make_shared<PushSource>(dvType(), 144000);
      ok = dv.size() == 3 && succeeded(g.AddFilter(dvSource, "camcorder")) &&
           succeeded(connect(g, dvSource.get(), mux.get()));
    } else {
      pictures = std::make_shared<StagingSource>(width, height, 400000);
      sound = std::make_shared<PcmSource>(48000, 1, 16);
      ok = succeeded(g.AddFilter(pictures, "pictures")) && succeeded(g.AddFilter(sound, "sound")) &&
           succeeded(connect(g, pictures.get(), mux.get())) && succeeded(connect(g, sound.get(), mux.get()));
    }
  }
  // Frame i: a DV frame, or a picture of its own grey from i times 40 ms.
  void frame(int i, int64_t startMs)
  {
    if (dvSource) {
      dvSource->push(dv[size_t(i) % dv.size()].data(), 144000);
      return;
    }
    uint8_t* rows = nullptr;
    int pitch = 0;
    if (failed(pictures->Lock(&rows, &pitch))) return;
    std::memset(rows, i * 7, size_t(pitch) * size_t(pictures->height()));
    pictures->Unlock();
    pictures->Update(startMs * 10000, (startMs + 40) * 10000);
  }
  // 40 ms of sound.
  void tone()
  {
    const std::vector<uint8_t> pcm(3840, 0x10);
    sound->Update(pcm.data(), long(pcm.size()));
  }
  CaptureFileResult result()
  {
    CaptureFileResult r;
    GetCaptureFileResult(writer.get(), &r);
    return r;
  }
};

// One capture of `frames` frames (with their sound) pushed while the limit
// holds.
struct Take {
  bool dv;
  int frames;
  CaptureFileResult result;
  std::vector<long> events;
  int width = 64, height = 48;
};

inline void capture(const std::string& target, rlim_t limit, Take* take)
{
  AviCapture c(target, take->dv, take->width, take->height);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.g.Run(), S_OK);
  {
    FileSizeLimit fsize(limit);
    ASSERT_TRUE(fsize.ok());
    for (int i = 0; i < take->frames; ++i) {
      c.frame(i, i * 40);
      if (!take->dv) c.tone();
    }
  }
  c.g.Stop();
  take->events = events(c.g);
  take->result = c.result();
}

} // namespace capfile
