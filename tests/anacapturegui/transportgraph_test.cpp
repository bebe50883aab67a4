// The transport-stream branches of the preview and capture graphs, with
// stand-ins registered under the outside filters' class ids (the MPEG stream
// tee, the transport filter and the maker's two decoders) and a stand-in
// device whose capture pin delivers a transport stream that ffmpeg made.
#include "kvcapturesetup.h"
#include "kvcodecset.h"
#include "kvengineimpl.h"

#include "command.h"
#include "klanalog.h"
#include "klvideorenderer.h"
#include "klvolume.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <fstream>

using namespace fg;
using namespace kv;

namespace {

void ignore(uint32_t, uint32_t, uint32_t) {}

MediaType tsType()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
  return mt;
}

// An output pin of one type that sends what it is given.
class SendPin : public BaseOutputPin {
public:
  SendPin(Filter* f, const char* name, MediaType mt, Guid category = GUID_NULL)
      : BaseOutputPin(f, name), m_type(std::move(mt)), m_category(category)
  {
  }
  Guid Category() const override { return m_category; }
  std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == m_type.majortype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Copies the bytes into a buffer of the connection and delivers it. An unconnected pin drops
  // them silently, so the tee can send to both of its outputs even when a graph uses only one.
  void send(const uint8_t* data, size_t size)
  {
    if (!ConnectedTo()) return;
    SamplePtr s;
    if (failed(GetDeliveryBuffer(&s, long(size)))) return;
    std::memcpy(s->data(), data, size);
    s->SetActualDataLength(long(size));
    Deliver(s);
  }

protected:
  // Overrides whatever was proposed. 1 << 20 bytes hold the largest piece sent here, a picture of
  // 12288 bytes, with room to spare.
  void DecideBufferSize(AllocatorProperties* p) override
  {
    p->cBuffers = 4;
    p->cbBuffer = 1 << 20;
  }

private:
  MediaType m_type;
  Guid m_category;
};

// An input pin of one major type (and subtype, when given) handing each
// sample to its owner.
class TakePin : public BaseInputPin {
public:
  TakePin(Filter* f, const char* name, Guid major, Guid subtype, std::function<void(const SamplePtr&)> take)
      : BaseInputPin(f, name), m_major(major), m_subtype(subtype), m_take(std::move(take))
  {
  }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == m_major && (m_subtype.isNull() || mt.subtype == m_subtype) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The base class sees the sample first, and only S_OK hands it on; any other answer goes back to
  // the sender without the owner hearing of it. The owner's function runs inside this call, so
  // what it sends downstream is sent before Receive returns.
  HRESULT Receive(const SamplePtr& s) override
  {
    const HRESULT hr = BaseInputPin::Receive(s);
    if (hr == S_OK) m_take(s);
    return hr;
  }

private:
  Guid m_major, m_subtype;
  std::function<void(const SamplePtr&)> m_take;
};

// The device: a capture pin delivering a transport stream.
class TsDevice : public Filter {
public:
  TsDevice() : m_out(this, "Capture", tsType(), PIN_CATEGORY_CAPTURE) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_out : nullptr; }
  void push(const std::string& bytes)
  {
    // Pieces of 64 packets of 188 bytes, 12032 in all, keep packets from being split between
    // samples; the last piece is what remains. 30000 bytes would go out as 12032, 12032 and 5936.
    for (size_t at = 0; at < bytes.size(); at += 188 * 64)
      m_out.send(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min<size_t>(188 * 64, bytes.size() - at));
  }

private:
  SendPin m_out;
};

// The MPEG stream tee: "Capture" and "Preview" get every sample.
class StreamTee : public Filter, public IStreamTeeParams, public IFileSinkFilter {
public:
  // The lambda uses m_capture and m_preview, which are constructed after m_in. That works because
  // it first runs when a sample arrives, not during construction.
  StreamTee()
      : m_in(this, "Input", MEDIATYPE_Stream, GUID_NULL,
             [this](const SamplePtr& s) {
               m_capture.send(s->data(), size_t(s->GetActualDataLength()));
               m_preview.send(s->data(), size_t(s->GetActualDataLength()));
             }),
        m_capture(this, "Capture", tsType()), m_preview(this, "Preview", tsType())
  {
  }
  int GetPinCount() override { return 3; }
  Pin* GetPin(int n) override
  {
    return n == 0 ? static_cast<Pin*>(&m_in) : n == 1 ? static_cast<Pin*>(&m_capture) : n == 2 ? &m_preview : nullptr;
  }
  HRESULT SetParam(long id, long value) override
  {
    params.emplace_back(id, value);
    return S_OK;
  }
  HRESULT GetParam(long, long*) override { return E_NOTIMPL; }
  HRESULT SetFileName(const std::string& name, const MediaType*) override
  {
    fileName = name;
    return S_OK;
  }
  HRESULT GetCurFile(std::string* name, MediaType*) override
  {
    *name = fileName;
    return S_OK;
  }
  std::vector<std::pair<long, long>> params;
  std::string fileName;

protected:
  // Each cast selects the interface's own base class. With several bases their addresses differ,
  // and a plain this turned into void* could point the caller at the wrong one.
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_IStreamTeeParams) return static_cast<IStreamTeeParams*>(this);
    if (iid == IID_IFileSinkFilter) return static_cast<IFileSinkFilter*>(this);
    return Filter::GetInterface(iid);
  }

private:
  TakePin m_in;
  SendPin m_capture, m_preview;
};

// The transport filter: the stream passes through.
class Transport : public Filter {
public:
  Transport()
      : m_in(this, "Input", MEDIATYPE_Stream, GUID_NULL,
             [this](const SamplePtr& s) { m_out.send(s->data(), size_t(s->GetActualDataLength())); }),
        m_out(this, "Output", tsType())
  {
  }
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_in) : n == 1 ? &m_out : nullptr; }

private:
  TakePin m_in;
  SendPin m_out;
};

// A 64 x 48 picture of 4 bytes a pixel is 12288 bytes, the size that Decoder sends, so the figures
// here and there must change together. 400000 is 25 frames a second.
MediaType rgbType()
{
  VideoInfoHeader vih;
  vih.AvgTimePerFrame = 400000;
  vih.bmiHeader.biWidth = 64;
  vih.bmiHeader.biHeight = 48;
  vih.bmiHeader.biBitCount = 32;
  vih.bmiHeader.biSizeImage = 64 * 48 * 4;
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_RGB32;
  mt.setFormat(FORMAT_VideoInfo, vih);
  mt.lSampleSize = 64 * 48 * 4;
  return mt;
}

// One frame of sound is 2 channels of 2 bytes, so 4 bytes, and 48000 of them make 192000 bytes a
// second.
MediaType pcmType()
{
  WaveFormatEx wf;
  wf.wFormatTag = 1;
  wf.nChannels = 2;
  wf.nSamplesPerSec = 48000;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = 4;
  wf.nAvgBytesPerSec = 192000;
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  return mt;
}

// The maker's decoders: each elementary-stream sample counted, a small
// picture or a block of silence out.
class Decoder : public Filter {
public:
  // The flag chooses the elementary stream accepted and the type sent. Nothing is really decoded:
  // any input sample yields one output of fixed size and fill, whatever it held.
  explicit Decoder(bool video)
      : m_in(this, "Input", video ? MEDIATYPE_Video : MEDIATYPE_Audio,
             video ? MEDIASUBTYPE_MPEG2_VIDEO : MEDIASUBTYPE_MPEG1Payload,
             [this, video](const SamplePtr&) {
               ++taken;
               std::vector<uint8_t> out(video ? 64 * 48 * 4 : 4608, 0x40);
               m_out.send(out.data(), out.size());
             }),
        m_out(this, "Output", video ? rgbType() : pcmType())
  {
    // The graph setups create the decoders by class id, so the test reaches them through this
    // list. The destructor takes them out again, which leaves living decoders only.
    all().push_back(this);
  }
  ~Decoder() override { std::erase(all(), this); }
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_in) : n == 1 ? &m_out : nullptr; }
  std::atomic<int> taken{0};
  static std::vector<Decoder*>& all()
  {
    static std::vector<Decoder*> v;
    return v;
  }

private:
  TakePin m_in;
  SendPin m_out;
};

std::string readFile(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class TransportGraph : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The classes have to be registered before a setup is built, since the setups create these
    // filters by class id.
    RegisterVideoRenderer();
    RegisterClass(CLSID_KVOutsideStreamTee, [] { return std::make_shared<StreamTee>(); });
    RegisterClass(CLSID_KLTransport, [] { return std::make_shared<Transport>(); });
    RegisterClass(CLSID_KVMpegVideoDecoder, [] { return std::make_shared<Decoder>(true); });
    RegisterClass(CLSID_KVMpegAudioDecoder, [] { return std::make_shared<Decoder>(false); });
    HRESULT hr = -1;
    engine = std::make_unique<KVCaptureEngine>(0, nullptr, &ignore, &hr);
    ASSERT_EQ(hr, S_OK);
    e = engine->impl();
    device = std::make_shared<TsDevice>();
    ASSERT_TRUE(succeeded(e->graph->AddFilter(device.get(), nullptr)));
    device->AddRef();
    e->videoFilter = device.get();
    e->deviceMpeg = true;
    // mkdtemp writes the real name over the X's, so it needs a writable array.
    char tmpl[] = "/tmp/kvtsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    SetVolumeQuery([](const std::string&) { return VolumeInfo{int64_t(1) << 40, false}; });
  }
  void TearDown() override
  {
    // The setups work on the engine's graph, so they go first, then the engine, and the class ids
    // only after that.
    e->capture.reset();
    e->preview.reset();
    engine.reset();
    for (const Guid* id : {&CLSID_KVOutsideStreamTee, &CLSID_KLTransport, &CLSID_KVMpegVideoDecoder,
                           &CLSID_KVMpegAudioDecoder})
      UnregisterClass(*id);
    SetVolumeQuery(nullptr);
    command::run("rm -rf " + command::quoted(dir));
  }
  // A second of MPEG-2 video and MPEG audio in a transport stream, the video
  // on packet id 0x810 and the sound on 0x814.
  std::string transportStream()
  {
    // Needs ffmpeg on the path. Without it the file is missing, readFile returns an empty string
    // and the caller's size check fails.
    const std::string ts = dir + "/source.ts";
    command::run("ffmpeg -v error -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 "
                 "-c:v mpeg2video -c:a mp2 -ac 2 -streamid 0:0x810 -streamid 1:0x814 -f mpegts " +
                 command::quoted(ts));
    return readFile(ts);
  }
  Filter* node(const char* name) { return e->graph->FindFilterByName(name).get(); }
  // Names the filter at the other end of a pin. A missing filter, a missing pin and an unconnected
  // pin all give "", so a broken chain fails a comparison instead of crashing.
  std::string feeds(Filter* f, const char* pin)
  {
    Pin* p = nullptr;
    if (!f || failed(f->FindPin(pin, &p))) return "";
    // The pin lives as long as its filter, so it can still be used after the reference is given
    // back.
    p->Release();
    return p->ConnectedTo() ? p->ConnectedTo()->GetFilter()->Name() : "";
  }
  // Names whatever the graph holds besides the device. After a setup is reset this must be empty,
  // or the setup left filters behind.
  std::vector<std::string> others()
  {
    std::vector<std::string> v;
    for (const FilterPtr& f : e->graph->Filters())
      if (f.get() != e->videoFilter) v.push_back(f->Name());
    return v;
  }

  std::unique_ptr<KVCaptureEngine> engine;
  // Borrowed from engine, so it dangles once engine is reset; TearDown has finished with it by
  // then.
  KVCaptureEngineImpl* e = nullptr;
  std::shared_ptr<TsDevice> device;
  std::string dir;
};

} // namespace

TEST(TransportTypes, DemultiplexerPinTypesByTheSignal)
{
  for (bool fifty : {true, false}) {
    const MediaType v = TransportVideoType(fifty);
    ASSERT_EQ(v.format.size(), 222u);
    EXPECT_EQ(v.subtype, MEDIASUBTYPE_MPEG2_VIDEO);
    EXPECT_EQ(v.formattype, fg::FORMAT_MPEG2Video);
    VideoInfoHeader2 hdr;
    ASSERT_TRUE(v.getFormat(&hdr));
    EXPECT_EQ(hdr.rcSource.right, 720);
    EXPECT_EQ(hdr.rcSource.bottom, fifty ? 576 : 480);
    EXPECT_EQ(hdr.AvgTimePerFrame, fifty ? 400000 : 333667);
    EXPECT_EQ(hdr.bmiHeader.biWidth, 720);
    EXPECT_EQ(hdr.bmiHeader.biHeight, fifty ? 576 : 480);
    EXPECT_EQ(hdr.bmiHeader.biSize, 40u);
    uint32_t words[5];
    // The format block is a 112-byte video header, five 32-bit words, and then the sequence header
    // at 112 + 20 = 132. words[1] is the length of that sequence header, and the two after it are
    // profile and level. The extension checked below fills its last 10 bytes: 76 + 10 = 86.
    std::memcpy(words, v.format.data() + 112, sizeof words);
    EXPECT_EQ(words[1], 86u);
    EXPECT_EQ(words[2], 2u);
    EXPECT_EQ(words[3], 2u);
    const uint8_t* seq = v.format.data() + 132;
    const uint8_t head50[] = {0x00, 0x00, 0x01, 0xb3, 0x2d, 0x02, 0x40, 0x23, 0x1d, 0x4c, 0x22, 0x91};
    const uint8_t head60[] = {0x00, 0x00, 0x01, 0xb3, 0x2d, 0x01, 0xe0, 0x24, 0x09, 0xc4, 0x23, 0x81};
    EXPECT_EQ(std::memcmp(seq, fifty ? head50 : head60, 12), 0);
    // The tail ends with the sequence extension.
    const uint8_t ext[] = {0x00, 0x00, 0x01, 0xb5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(seq + 76, ext, 10), 0);
    EXPECT_EQ(seq[12], 0x10);
  }
  const MediaType a = TransportAudioType();
  ASSERT_EQ(a.format.size(), 40u);
  EXPECT_EQ(a.subtype, MEDIASUBTYPE_MPEG1Payload);
  WaveFormatEx wf;
  ASSERT_TRUE(a.getFormat(&wf));
  EXPECT_EQ(wf.wFormatTag, 0x50);
  EXPECT_EQ(wf.nChannels, 2);
  EXPECT_EQ(wf.nSamplesPerSec, 48000u);
  uint16_t layer = 0, mode = 0;
  // The MPEG fields follow the 18 bytes of the wave format: the layer at 18, the 4-byte bit rate
  // at 20 and the mode at 24.
  std::memcpy(&layer, a.format.data() + 18, 2);
  std::memcpy(&mode, a.format.data() + 24, 2);
  EXPECT_EQ(layer, 2);
  EXPECT_EQ(mode, 1);
}

TEST_F(TransportGraph, CaptureThroughTheTransportFilterWithPreviewThroughTheDemultiplexer)
{
  KVCaptureParams p;
  // Asked for as kind 2, but build() rewrites its parameters: with a transport stream and no
  // compressor it ends as kind 6, as checked below.
  p.outputKind = 2;
  p.audioMode = 0;
  p.previewWhileCapturing = 1;
  std::snprintf(p.fileName, sizeof p.fileName, "%s/ts", dir.c_str());
  e->capture = std::make_unique<KVCaptureSetup>(e);
  ASSERT_EQ(e->capture->build(p), S_OK);
  auto* tee = dynamic_cast<StreamTee*>(node("Smart_Tee"));
  ASSERT_NE(tee, nullptr);
  EXPECT_EQ(tee->params, (std::vector<std::pair<long, long>>{{96, 1}}));
  EXPECT_EQ(tee->fileName, dir + "/ts");
  EXPECT_EQ(feeds(tee, "Capture"), "KL_Transport");
  EXPECT_EQ(feeds(node("KL_Transport"), "Output"), "Capture_Statistic");
  EXPECT_EQ(feeds(node("Capture_Statistic"), "Output"), "File_Writer");
  EXPECT_EQ(e->capture->params.outputKind, 6);
  EXPECT_EQ(e->capture->outputName, dir + "/ts.mpg");
  EXPECT_EQ(e->capture->limits[6], 0u);
  // The preview: the tee's "Preview" into the demultiplexer, its pins
  // through the maker's decoders.
  EXPECT_EQ(feeds(tee, "Preview"), "MPEG2_Demux");
  EXPECT_EQ(feeds(node("MPEG2_Demux"), "Video"), "KV_MPEG_Video_Decoder");
  EXPECT_EQ(feeds(node("MPEG2_Demux"), "Audio"), "KV_MPEG_Audio_Decoder");
  Pin* video = nullptr;
  ASSERT_EQ(node("MPEG2_Demux")->FindPin("Video", &video), S_OK);
  void* q = nullptr;
  ASSERT_EQ(video->QueryInterface(IID_IMPEG2PIDMap, &q), S_OK);
  std::vector<std::pair<unsigned long, unsigned long>> map;
  static_cast<IMPEG2PIDMap*>(q)->EnumPIDMap(&map);
  static_cast<IMPEG2PIDMap*>(q)->Release();
  MediaType vt;
  video->ConnectionMediaType(&vt);
  video->Release();
  // The id matches the video's -streamid in transportStream(); if they differed, the video decoder
  // would get nothing to count.
  EXPECT_EQ(map, (std::vector<std::pair<unsigned long, unsigned long>>{{0x810, MEDIA_ELEMENTARY_STREAM}}));
  VideoInfoHeader2 hdr;
  ASSERT_TRUE(vt.getFormat(&hdr));
  EXPECT_EQ(hdr.bmiHeader.biHeight, 480) << "no DV transport reports a 50 Hz signal";

  const std::string stream = transportStream();
  ASSERT_GT(stream.size(), 100000u);
  ASSERT_EQ(e->graph->Run(), S_OK);
  device->push(stream);
  e->graph->Stop();
  QApplication::processEvents();
  // The demultiplexer found both elementary streams for the preview.
  ASSERT_EQ(Decoder::all().size(), 2u);
  // Only the preview needs decoders here, hence one of each kind; the file branch goes around
  // them.
  for (Decoder* d : Decoder::all()) EXPECT_GT(d->taken.load(), 0);
  // The capture is taken down before the file is read, so that the writer is finished with it.
  e->capture.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});

  // The capture file is the stream as it came.
  const std::string file = dir + "/ts.mpg";
  // Compared as a bool, so that a mismatch does not print two binary streams.
  EXPECT_EQ(readFile(file) == stream, true);
  const std::string streams =
      command::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + command::quoted(file));
  EXPECT_NE(streams.find("mpeg2video"), std::string::npos) << streams;
  // "mp2" does not occur within "mpeg2video", so the sound stream itself must be listed for this
  // to pass.
  EXPECT_NE(streams.find("mp2"), std::string::npos) << streams;
  int status = -1;
  // Decodes the whole file and throws the result away. Errors are merged into the output, so an
  // empty text together with status 0 means that ffmpeg had no complaint.
  EXPECT_EQ(command::run("ffmpeg -v error -i " + command::quoted(file) + " -f null - 2>&1", &status), "");
  EXPECT_EQ(status, 0);
}

TEST_F(TransportGraph, PreviewAndCompressedCaptureAndMissingOutsideFilters)
{
  KVPreviewParams pp;
  e->preview = std::make_unique<KVPreviewSetup>(e);
  ASSERT_EQ(e->preview->build(pp), S_OK);
  // Without a capture there is no tee: the device feeds the demultiplexer directly.
  EXPECT_EQ(feeds(e->videoFilter, "Capture"), "MPEG2_Demux");
  EXPECT_EQ(feeds(node("KV_MPEG_Video_Decoder"), "Output"), "Video Renderer");
  EXPECT_EQ(feeds(node("KV_MPEG_Audio_Decoder"), "Output"), "Audio Renderer");
  e->preview.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});

  // With a compressor the stream is decoded on the capture path first.
  FilterPtr mjpeg = CreateAvCompressor("mjpeg");
  ASSERT_NE(mjpeg, nullptr);
  // The codec set holds a bare pointer, so a reference is taken for it. It is given back by the
  // Release below, after the capture that used the compressor is gone and the pointer is cleared.
  mjpeg->AddRef();
  e->codecs->videoCompressor = mjpeg.get();
  KVCaptureParams p;
  p.audioMode = 0;
  p.previewWhileCapturing = 0;
  std::snprintf(p.fileName, sizeof p.fileName, "%s/tsc", dir.c_str());
  e->capture = std::make_unique<KVCaptureSetup>(e);
  ASSERT_EQ(e->capture->build(p), S_OK);
  // The capture path gets a demultiplexer and decoders of its own, under names ending in _2.
  EXPECT_EQ(feeds(node("KL_Transport"), "Output"), "MPEG2_Demux_2");
  EXPECT_EQ(feeds(node("MPEG2_Demux_2"), "Video"), "KV_MPEG_Video_Decoder_2");
  EXPECT_EQ(feeds(node("MPEG2_Demux_2"), "Audio"), "KV_MPEG_Audio_Decoder_2");
  EXPECT_EQ(feeds(node("KV_MPEG_Video_Decoder_2"), "Output"), "Video_Compressor");
  // Only the video passes through a compressor. The sound goes from its decoder straight to the
  // AVI writer, and it comes from the stream even though audioMode is 0.
  EXPECT_EQ(feeds(node("KV_MPEG_Audio_Decoder_2"), "Output"), "AVI_Mux");
  EXPECT_EQ(e->capture->params.outputKind, 2);
  EXPECT_EQ(e->capture->limits[6], 1u);
  e->capture.reset();
  e->codecs->videoCompressor = nullptr;
  mjpeg->Release();
  EXPECT_EQ(others(), std::vector<std::string>{});

  // Without the maker's decoders neither graph can be built.
  UnregisterClass(CLSID_KVMpegVideoDecoder);
  e->preview = std::make_unique<KVPreviewSetup>(e);
  // The setup is reset after a failed build too, and the graph must then be as empty as after a
  // good one.
  EXPECT_EQ(e->preview->build(pp), E_FAIL);
  e->preview.reset();
  // The compressor is cleared by now, so the file branch would need no decoder; it is the preview
  // that makes this build fail.
  p.previewWhileCapturing = 1;
  e->capture = std::make_unique<KVCaptureSetup>(e);
  EXPECT_EQ(e->capture->build(p), E_FAIL);
  e->capture.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});
}
