// The preview and capture graphs.
#include "kvcapturesetup.h"

#include "kvcodecset.h"
#include "kvdvtransport.h"
#include "kvengineimpl.h"
#include "kvmediatype.h"

#include "klanalog.h"
#include "klvolume.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fg;

namespace kv {

namespace {

// Gives back the count held in *p and clears the pointer, so a second call, or a call on a pointer
// still null, does nothing. The setup code relies on this when it releases an old interface before
// fetching a new one.
template <class T> void release(T** p)
{
  if (*p) (*p)->Release();
  *p = nullptr;
}

FilterPtr makeFilter(const Guid& clsid)
{
  void* p = nullptr;
  if (failed(CreateInstance(clsid, IID_IBaseFilter, &p)) || !p) return nullptr;
  auto* f = static_cast<Filter*>(p);
  // The shared pointer is taken before the count from CreateInstance is given back; in the other
  // order the filter could be destroyed in between.
  FilterPtr shared = SharedOf(f);
  f->Release();
  return shared;
}

// The pins below belong to their filters, which the graph keeps: they are
// handed back without a count.
Pin* findPin(ICaptureGraphBuilder2* builder, Unknown* source, PinDirection dir, const Guid* category,
             const Guid* type, bool unconnected = false)
{
  Pin* p = nullptr;
  if (failed(builder->FindPin(source, dir, category, type, unconnected, 0, &p)) || !p) return nullptr;
  p->Release();
  return p;
}

// A null filter or an unknown name gives null, which connectTo accepts and turns into
// VFW_E_NOT_FOUND, so callers can pass the result straight on.
Pin* namedPin(Filter* f, const std::string& name)
{
  Pin* p = nullptr;
  if (!f || failed(f->FindPin(name, &p)) || !p) return nullptr;
  p->Release();
  return p;
}

// Takes the first input not yet connected, in pin order. Two connectTo calls on one target
// therefore fill two different inputs, as when build sends video and then sound into the writer's
// entry.
Pin* freeInput(Filter* f)
{
  for (int i = 0; f && i < f->GetPinCount(); ++i)
    if (Pin* p = f->GetPin(i); p && p->QueryDirection() == PinDirection::Input && !p->ConnectedTo()) return p;
  return nullptr;
}

// Skips connected outputs, so the answer changes once a connection is made: ask for the pin right
// before it is used.
Pin* firstOutput(Filter* f)
{
  for (int i = 0; f && i < f->GetPinCount(); ++i)
    if (Pin* p = f->GetPin(i); p && p->QueryDirection() == PinDirection::Output && !p->ConnectedTo()) return p;
  return nullptr;
}

// This system's MPEG video encoder takes the defaults of its input's size
// when its input connects, dropping what the window stored for it: the
// stored block goes back in, all but the size and frame-rate fields, which
// only the connection knows. A compressor without the settings interface,
// or nothing stored, is left as it is.
HRESULT giveBackVideoSettings(Filter* compressor, const std::vector<uint8_t>& stored)
{
  // A block shorter than the full size counts as nothing stored; the copy further down needs that
  // many bytes.
  if (stored.size() < kVideoEncoderSettingsBytes) return S_OK;
  IMpegVideoEncoderSettings* video = nullptr;
  if (failed(compressor->QueryInterface(IID_IMpegVideoEncoderSettings, reinterpret_cast<void**>(&video))) || !video)
    return S_OK;
  std::vector<uint8_t> connected(kVideoEncoderSettingsBytes);
  HRESULT hr = video->GetSettings(connected.data());
  if (succeeded(hr)) {
    // Must run after the compressor's input is connected. The block in effect is read first, then
    // its three 4-byte fields at offsets 52, 869 and 873 are laid over the stored block, and the
    // result is set as a whole.
    std::vector<uint8_t> block(stored.begin(), stored.begin() + kVideoEncoderSettingsBytes);
    constexpr size_t kFrameRateCode = 52, kWidthInEffect = 869, kHeightInEffect = 873;
    for (size_t at : {kFrameRateCode, kWidthInEffect, kHeightInEffect})
      std::copy_n(connected.begin() + at, 4, block.begin() + at);
    hr = video->SetSettings(block.data());
  }
  video->Release();
  return hr;
}

// Whether the pin offers (or carries) a type of that major type and one of
// the subtypes.
bool offers(Pin* p, const Guid& major, std::initializer_list<const Guid*> subtypes)
{
  // A missing pin offers nothing, so the result of findPin may be passed in unchecked.
  if (!p) return false;
  std::vector<MediaType> types;
  MediaType mt;
  // Once connected, a pin is judged by the type it settled on and no longer by its list, so the
  // same question can get another answer before and after a connection.
  if (p->ConnectedTo() && succeeded(p->ConnectionMediaType(&mt)))
    types.push_back(mt);
  else
    types = p->EnumMediaTypes();
  for (const MediaType& t : types) {
    if (!(t.majortype == major)) continue;
    for (const Guid* s : subtypes)
      if (t.subtype == *s) return true;
  }
  return false;
}

// Why the compressor takes none of the pictures the pin offers, in the
// layer's words; empty when it cannot say.
std::string refusalOf(Filter* compressor, Pin* source)
{
  MediaType mt;
  std::vector<MediaType> types;
  if (source->ConnectedTo() && succeeded(source->ConnectionMediaType(&mt)))
    types.push_back(mt);
  else
    types = source->EnumMediaTypes();
  for (const MediaType& t : types) {
    VideoInfoHeader vih;
    // The first plain video type decides; later ones are not tried. The height goes in without its
    // sign, because a negative biHeight marks a picture stored top-down.
    if (t.majortype == MEDIATYPE_Video && t.formattype == FORMAT_VideoInfo && t.getFormat(&vih))
      return fg::VideoCompressorRefusal(compressor, vih.bmiHeader.biWidth, std::abs(vih.bmiHeader.biHeight),
                                        vih.AvgTimePerFrame);
  }
  return std::string();
}

// The same four letters in capitals make a different GUID from MEDIASUBTYPE_dvsd, so DV tests have
// to ask for both.
const Guid kDVSD = fourccGuid(fourcc("DVSD"));

// DV can arrive with sound and picture interleaved in one stream or as plain video; either form
// counts.
bool deliversDV(Pin* p)
{
  return offers(p, MEDIATYPE_Interleaved, {&MEDIASUBTYPE_dvsd, &kDVSD}) ||
         offers(p, MEDIATYPE_Video, {&MEDIASUBTYPE_dvsd, &kDVSD});
}

HRESULT connectTo(FilterGraph* graph, Pin* out, Filter* to)
{
  // ConnectDirect puts no converting filter in between, unlike the RenderStream calls elsewhere,
  // so both pins must agree on a type by themselves.
  Pin* in = freeInput(to);
  if (!out || !in) return VFW_E_NOT_FOUND;
  return graph->ConnectDirect(out, in, nullptr);
}

// Whether the graph holds the filter.
bool inGraph(FilterGraph* graph, Filter* f)
{
  for (const FilterPtr& g : graph->Filters())
    if (g.get() == f) return true;
  return false;
}

// --- the transport-stream demultiplexer ------------------------------------------------

const uint8_t kSequence50[12] = {0x00, 0x00, 0x01, 0xb3, 0x2d, 0x02, 0x40, 0x23, 0x1d, 0x4c, 0x22, 0x91};
const uint8_t kSequence60[12] = {0x00, 0x00, 0x01, 0xb3, 0x2d, 0x01, 0xe0, 0x24, 0x09, 0xc4, 0x23, 0x81};
// Follows either 12-byte opening above; together they make the 86 bytes that TransportVideoType
// announces.
const uint8_t kSequenceTail[74] = {
    0x10, 0x11, 0x11, 0x12, 0x12, 0x12, 0x13, 0x13, 0x13, 0x13, 0x14, 0x14, 0x14, 0x14, 0x14, 0x15, 0x15, 0x15, 0x15,
    0x15, 0x15, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x18, 0x18,
    0x18, 0x19, 0x18, 0x18, 0x18, 0x19, 0x1a, 0x1a, 0x1a, 0x1a, 0x19, 0x1b, 0x1b, 0x1b, 0x1b, 0x1b, 0x1c, 0x1c, 0x1c,
    0x1c, 0x1e, 0x1e, 0x1e, 0x1f, 0x1f, 0x21, 0x00, 0x00, 0x01, 0xb5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x00};

// Whether the signal is 50 Hz: the DV transport exists and reports a 40 ms frame.
bool signal50(KVCaptureEngineImpl* e) { return e->transport && e->transport->frameDurationMs() == 40; }

// The time limit in milliseconds, truncated to 32 bits; a limit that is no
// number, negative or beyond any clock counts as none.
uint32_t limitMs(double seconds)
{
  const double ms = seconds * 1000.0;
  // These tests must come before the cast, since converting an infinite, not-a-number or too large
  // double to int64_t is undefined. 1.5 seconds gives 1500; the result 0 means no limit.
  if (!std::isfinite(ms) || ms < 0 || ms >= 9.2e18) return 0;
  return uint32_t(uint64_t(int64_t(ms)));
}

} // namespace

// Assembles the format block by hand for the demultiplexer's video pin: the video header first,
// then five 32-bit words, then the sequence bytes. The block starts zeroed, so whatever is not set
// here reads as 0.
MediaType TransportVideoType(bool fiftyHz)
{
  const int32_t height = fiftyHz ? 576 : 480;
  // Frame times count units of 100 ns: 400000 is 40 ms, or 25 pictures a second, and 333667 is
  // about 33.37 ms, or 29.97 a second.
  const int64_t frame = fiftyHz ? 400000 : 333667;
  std::vector<uint8_t> block(kMpeg2VideoInfoBytes, 0);
  VideoInfoHeader2 hdr;
  hdr.rcSource = {0, 0, 720, height};
  hdr.AvgTimePerFrame = frame;
  hdr.bmiHeader.biSize = 40;
  hdr.bmiHeader.biWidth = 720;
  hdr.bmiHeader.biHeight = height;
  hdr.bmiHeader.biPlanes = 0;
  std::memcpy(block.data(), &hdr, sizeof hdr);
  // The second word is the length of the sequence bytes that follow, 12 + 74 = 86. It must change
  // together with the tables, and kMpeg2VideoInfoBytes must have room for the whole.
  const uint32_t words[5] = {0, 86, AM_MPEG2Profile_Main, AM_MPEG2Level_Main, 0};
  std::memcpy(block.data() + sizeof hdr, words, sizeof words);
  uint8_t* seq = block.data() + sizeof hdr + sizeof words;
  std::memcpy(seq, fiftyHz ? kSequence50 : kSequence60, 12);
  std::memcpy(seq + 12, kSequenceTail, sizeof kSequenceTail);
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
  mt.formattype = fg::FORMAT_MPEG2Video;
  mt.format = std::move(block);
  return mt;
}

MediaType TransportAudioType()
{
  // Fields are placed by byte offset in a zeroed block; those not written, such as the bit rate,
  // stay 0.
  std::vector<uint8_t> block(kMpeg1WaveFormatBytes, 0);
  const uint16_t tag = 0x50, channels = 2;
  const uint32_t rate = 48000;
  std::memcpy(block.data(), &tag, 2);
  std::memcpy(block.data() + 2, &channels, 2);
  std::memcpy(block.data() + 4, &rate, 4);
  // cbSize counts just the bytes behind the basic WaveFormatEx, not the whole block.
  const uint16_t cbSize = kMpeg1WaveFormatBytes - sizeof(WaveFormatEx), layer = 2, mode = 1;
  std::memcpy(block.data() + 16, &cbSize, 2);
  std::memcpy(block.data() + 18, &layer, 2);
  std::memcpy(block.data() + 24, &mode, 2);
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_MPEG1Payload;
  mt.formattype = FORMAT_WaveFormatEx;
  mt.format = std::move(block);
  return mt;
}

namespace {

// Adds the demultiplexer under that name with its "Video" and "Audio" pins.
HRESULT addTransportDemux(KVCaptureEngineImpl* e, const char* name, FilterPtr* out)
{
  FilterPtr demux = makeFilter(CLSID_MPEG2Demultiplexer);
  if (!demux || failed(e->graph->AddFilter(demux, name))) return E_FAIL;
  *out = demux;
  // The caller's pointer is already set at this point, so when a later step fails the owner's
  // destructor can still find the filter and take it out of the graph.
  IMpeg2Demultiplexer* d = nullptr;
  if (failed(demux->QueryInterface(IID_IMpeg2Demultiplexer, reinterpret_cast<void**>(&d))) || !d) return E_FAIL;
  // With no DV transport, or with a frame duration other than 40 ms, signal50 is false and the 60
  // Hz type is used.
  const MediaType video = TransportVideoType(signal50(e)), audio = TransportAudioType();
  Pin* pin = nullptr;
  HRESULT hr = d->CreateOutputPin(&video, "Video", &pin);
  // The pin stays with the demultiplexer; only the count handed out with it is given back.
  // Clearing the pointer also readies it for the next call.
  release(&pin);
  if (succeeded(hr)) hr = d->CreateOutputPin(&audio, "Audio", &pin);
  release(&pin);
  d->Release();
  return failed(hr) ? E_FAIL : S_OK;
}

// Routes the stream's packet ids 0x810 and 0x814 to the pins called "Video" and "Audio". The names
// must match those in addTransportDemux, which has to run first because it creates the pins.
HRESULT mapPids(Filter* demux)
{
  for (auto [name, pid] : {std::pair<const char*, unsigned long>{"Video", 0x810}, {"Audio", 0x814}}) {
    Pin* pin = namedPin(demux, name);
    IMPEG2PIDMap* map = nullptr;
    if (!pin || failed(pin->QueryInterface(IID_IMPEG2PIDMap, reinterpret_cast<void**>(&map))) || !map) return E_FAIL;
    const HRESULT hr = map->MapPID(1, &pid, MEDIA_ELEMENTARY_STREAM);
    map->Release();
    if (failed(hr)) return E_FAIL;
  }
  return S_OK;
}

// Adds the maker's two decoders and renders the demultiplexer's pins through
// them: into the default renderers, or straight on when `direct` (the decoders'
// outputs stay free for the capture path).
HRESULT addTransportDecoders(KVCaptureEngineImpl* e, Filter* demux, const char* audioName, const char* videoName,
                             bool direct, FilterPtr* audioDecoder, FilterPtr* videoDecoder)
{
  *audioDecoder = makeFilter(CLSID_KVMpegAudioDecoder);
  // Both decoders are stored in the caller's pointers before they join the graph. If the second
  // one fails, the destructor still removes the first, and its inGraph test passes over one that
  // never got in.
  if (!*audioDecoder || failed(e->graph->AddFilter(*audioDecoder, audioName))) return E_FAIL;
  *videoDecoder = makeFilter(CLSID_KVMpegVideoDecoder);
  if (!*videoDecoder || failed(e->graph->AddFilter(*videoDecoder, videoName))) return E_FAIL;
  if (direct) {
    // Only one input of each decoder is connected here; build picks up the free outputs afterwards
    // with firstOutput.
    if (failed(connectTo(e->graph, namedPin(demux, "Video"), videoDecoder->get())) ||
        failed(connectTo(e->graph, namedPin(demux, "Audio"), audioDecoder->get())))
      return E_FAIL;
    return S_OK;
  }
  if (failed(e->builder->RenderStream(nullptr, &MEDIATYPE_Video, demux, videoDecoder->get(), nullptr)) ||
      failed(e->builder->RenderStream(nullptr, &MEDIATYPE_Audio, demux, audioDecoder->get(), nullptr)))
    return E_FAIL;
  return S_OK;
}

// The DV display resolution and, in mode 2, the sound renderer taken out.
HRESULT applyDvPreview(KVCaptureEngineImpl* e, int mode, int resolution)
{
  // The range is checked before the graph is touched, so a bad resolution changes nothing.
  if (resolution < DVRESOLUTION_FULL || resolution > DVRESOLUTION_DC) return E_INVALIDARG;
  // Works on filters that rendering has already put into the graph, so it must be called after
  // RenderStream. If no decoder has this name, or it lacks the interface, the resolution is passed
  // over without an error.
  if (FilterPtr decoder = e->graph->FindFilterByName(kDvVideoDecoderName)) {
    IPDVDec* dv = nullptr;
    if (succeeded(decoder->QueryInterface(IID_IIPDVDec, reinterpret_cast<void**>(&dv))) && dv) {
      const HRESULT hr = dv->put_IPDisplay(resolution);
      dv->Release();
      if (failed(hr)) return hr;
    }
  }
  if (mode == 2)
    if (FilterPtr renderer = e->graph->FindFilterByName(kAudioRendererName)) {
      if (Pin* in = FindInputPin(renderer.get())) {
        // A connection has two ends and both are undone. The peer goes first, because it is found
        // through this pin's own end of the connection.
        if (Pin* peer = in->ConnectedTo()) e->graph->Disconnect(peer);
        e->graph->Disconnect(in);
      }
      e->graph->RemoveFilter(renderer.get());
    }
  return S_OK;
}

// Whether the video capture pin's current format is DV (its format block a
// DV stream description).
bool captureFormatIsDv(KVCaptureEngineImpl* e)
{
  Pin* capture = findPin(e->builder, e->videoFilter, PinDirection::Output, &PIN_CATEGORY_CAPTURE, nullptr);
  if (!capture) return false;
  MediaType mt;
  IAMStreamConfig* config = nullptr;
  // The format is looked for in three places: the pin's configuration interface, then the type of
  // its connection, then the first type it lists. The deliversDV test at the end also catches DV
  // that travels under an ordinary video format block.
  if (succeeded(capture->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config))) && config) {
    config->GetFormat(&mt);
    config->Release();
  } else if (!(capture->ConnectedTo() && succeeded(capture->ConnectionMediaType(&mt)))) {
    const std::vector<MediaType> types = capture->EnumMediaTypes();
    if (!types.empty()) mt = types.front();
  }
  return mt.formattype == FORMAT_DvInfo || deliversDV(capture);
}

} // namespace

// --- preview ---------------------------------------------------------------------------------

KVPreviewSetup::KVPreviewSetup(KVCaptureEngineImpl* e) : engine(e) {}

// Undoes a complete build as well as one that failed halfway. The graph is stopped first, then the
// window and the event interface go, and only then are filters removed. The device filters
// themselves are not removed here, just what hangs behind them.
KVPreviewSetup::~KVPreviewSetup()
{
  if (engine->graph) engine->graph->Stop();
  m_window.reset();
  release(&engine->events);
  FilterGraph* graph = engine->graph;
  if (graph) {
    if (engine->videoFilter) RemoveDownstream(graph, engine->videoFilter);
    if (engine->audioFilter) RemoveDownstream(graph, engine->audioFilter);
    // Clearing downstream of the device may already have taken these filters out, hence the
    // inGraph test before each removal.
    for (FilterPtr* f : {&m_demux, &m_audioDecoder, &m_videoDecoder})
      if (*f && inGraph(graph, f->get())) {
        RemoveDownstream(graph, f->get());
        graph->RemoveFilter(f->get());
      }
  }
  m_demux.reset();
  m_audioDecoder.reset();
  m_videoDecoder.reset();
}

// Builds the preview from the device outward and returns at the first failed step without undoing
// anything; the destructor removes what was added by then. A caller must therefore destroy the
// object after a failure before building again.
HRESULT KVPreviewSetup::build(const KVPreviewParams& given)
{
  const KVPreviewParams p = CoveredRecord(given);
  // Refusing the record here, before the graph is changed, leaves nothing to clean up.
  if (p.mode != 1 && p.mode != 2) return E_INVALIDARG;
  if (p.reserved1 != 0) return E_NOTIMPL;
  mode = p.mode;
  dvResolution = p.dvResolution;
  KVCaptureEngineImpl* e = engine;
  if (!e->videoFilter) return KVE_NO_DEVICE;
  if (e->deviceMpeg) {
    if (HRESULT hr = buildTransportStream(); failed(hr)) return hr;
  } else {
    // The interleaved form is tried first because a DV device sends picture and sound as one
    // stream; other devices fall through to plain video.
    HRESULT hr = e->builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Interleaved, e->videoFilter, nullptr, nullptr);
    if (failed(hr))
      hr = e->builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, e->videoFilter, nullptr, nullptr);
    if (failed(hr)) return KVE_VIDEO_PREVIEW;
    // Has to follow the rendering above, which brings in the decoder and the sound renderer that
    // applyDvPreview looks up by name.
    if (captureFormatIsDv(e))
      if (HRESULT dv = applyDvPreview(e, mode, dvResolution); failed(dv)) return dv;
    // The result is not looked at: a sound device that cannot be rendered leaves a preview without
    // its sound instead of failing the build.
    if (mode == 1 && e->audioFilter)
      e->builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Audio, e->audioFilter, nullptr, nullptr);
  }
  if (HRESULT hr = KVPreviewWindow::Create(e->graph, p, &m_window); failed(hr)) return hr;
  // An interface from an earlier build is given back first, since the query below overwrites the
  // pointer and its count would be lost.
  release(&e->events);
  if (failed(e->graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&e->events))) || !e->events)
    return KVE_NO_EVENTS;
  return S_OK;
}

HRESULT KVPreviewSetup::buildTransportStream()
{
  // Each step leans on the one before: the demultiplexer gets its pins, the device is rendered
  // into it, the packet ids are mapped onto those pins, and the decoders are rendered from them.
  // The members hold the filters for the destructor.
  KVCaptureEngineImpl* e = engine;
  if (failed(addTransportDemux(e, "MPEG2_Demux", &m_demux))) return E_FAIL;
  if (failed(e->builder->RenderStream(nullptr, &MEDIATYPE_Stream, e->videoFilter, nullptr, m_demux.get())))
    return E_FAIL;
  if (failed(mapPids(m_demux.get()))) return E_FAIL;
  return addTransportDecoders(e, m_demux.get(), "KV_MPEG_Audio_Decoder", "KV_MPEG_Video_Decoder", false,
                              &m_audioDecoder, &m_videoDecoder);
}

// --- capture ------------------------------------------------------------------------------------

int AdjustedOutputKind(int kind, bool mpegStream, bool videoCompressor, bool dvOutput, bool mpegOutput)
{
  // A device's MPEG stream forces 6, but a compressor then decides anew. With a compressor giving
  // neither DV nor MPEG, 6 becomes 2, while 5 asked for on a plain device stays 5. With DV output,
  // 3, 4 and 5 stay and everything else becomes 3. Without a compressor or an MPEG stream the kind
  // passes unchanged.
  if (mpegStream) kind = 6;
  if (videoCompressor) {
    if (dvOutput)
      kind = kind == 3 || kind == 4 || kind == 5 ? kind : 3;
    else if (mpegOutput)
      kind = 6;
    else if (kind != 5)
      kind = 2;
  }
  return kind;
}

// The patterns begin with the two characters "%s", which writerStep skips to get the extension, so
// a new one must keep that start. Null marks a kind that cannot be written, which becomes
// E_NOTIMPL.
const char* OutputPattern(int kind)
{
  switch (kind) {
  case 2: case 3: case 4: return "%s.avi";
  case 5: return "%s.dif";
  case 6: return "%s.mpg";
  default: return nullptr;
  }
}

// Tests the bare base name, before an extension is added, by really creating the file. O_EXCL
// makes sure that the file unlinked afterwards was made by this call and is not one that was
// already there.
bool BaseNameCreatable(const std::string& name)
{
  if (name.empty()) return false;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(name.c_str());
    return true;
  }
  // Any other error, such as a missing folder or no permission, means the name cannot be used.
  if (errno != EEXIST) return false;
  // A file of that name stays as it is: it only has to be writable.
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Opened without O_TRUNC, so the contents survive the test. The check for a regular file above
  // also keeps this open from waiting on a pipe.
  const int existing = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  if (existing < 0) return false;
  ::close(existing);
  return true;
}

KVCaptureSetup::KVCaptureSetup(KVCaptureEngineImpl* e) : engine(e) {}

// Takes the capture graph apart whether or not build finished. The graph stops before anything is
// removed, and the interface pointers go back before the filters they came from are dropped. The
// device filters are not removed, and the engine's state returns to KV_STATE_NONE at the end.
KVCaptureSetup::~KVCaptureSetup()
{
  KVCaptureEngineImpl* e = engine;
  FilterGraph* graph = e->graph;
  if (graph) {
    graph->Stop();
    if (e->videoFilter) RemoveDownstream(graph, e->videoFilter);
    if (e->audioFilter) RemoveDownstream(graph, e->audioFilter);
  }
  m_window.reset();
  release(&droppedFrames);
  release(&capStat);
  release(&aviWriter);
  release(&m_sink);
  if (graph) {
    // Compressors and nodes that a failed build left unconnected.
    std::vector<Filter*> nodes;
    // The compressors belong to the codec set: they leave the graph here, but their pointers are
    // not released.
    if (e->codecs) nodes = {e->codecs->videoCompressor, e->codecs->audioCompressor};
    for (FilterPtr* f : {&videoTee, &audioTee, &transport, &demux, &audioDecoder, &videoDecoder, &captureDemux,
                         &captureAudioDecoder, &captureVideoDecoder, &dvSplitter, &dvDecoder, &dvMux, &aviMux,
                         &writer, &statistics})
      nodes.push_back(f->get());
    // Removing one node can take others with it, so membership is tested again for each, and null
    // entries are skipped.
    for (Filter* f : nodes)
      if (f && inGraph(graph, f)) {
        RemoveDownstream(graph, f);
        graph->RemoveFilter(f);
      }
  }
  for (FilterPtr* f : {&videoTee, &audioTee, &transport, &demux, &audioDecoder, &videoDecoder, &captureDemux,
                       &captureAudioDecoder, &captureVideoDecoder, &dvSplitter, &dvDecoder, &dvMux, &aviMux, &writer,
                       &statistics})
    f->reset();
  release(&e->events);
  e->captureState = KV_STATE_NONE;
}

// Accepts a null filter and reports E_FAIL for it, so the result of makeFilter can be passed in
// unchecked. The graph's own error code is left in *hr.
Filter* KVCaptureSetup::add(const FilterPtr& f, const char* name, HRESULT* hr)
{
  *hr = f ? engine->graph->AddFilter(f, name) : E_FAIL;
  return succeeded(*hr) ? f.get() : nullptr;
}

// Carries two pointers through the steps, videoSource and audioSource, which name the free output
// each stream has reached so far. A step connects that pin and moves the pointer on; a null
// audioSource means there is no separate sound left to connect. A failed step returns at once and
// leaves the cleaning up to the destructor.
HRESULT KVCaptureSetup::build(const KVCaptureParams& given)
{
  params = CoveredRecord(given);
  KVCaptureEngineImpl* e = engine;
  FilterGraph* graph = e->graph;
  ICaptureGraphBuilder2* builder = e->builder;
  KVCodecSet* codecs = e->codecs.get();
  Filter* videoCompressor = codecs ? codecs->videoCompressor : nullptr;
  Filter* audioCompressor = codecs ? codecs->audioCompressor : nullptr;
  // This encoder takes picture and sound together, so a separate audio compressor is left out when
  // it is in use.
  const bool makerEncoder = codecs && codecs->mpegEncoder && videoCompressor;
  HRESULT hr = S_OK;
  // Text from an earlier attempt must not be shown for a failure of this one.
  e->videoRefusal.clear();

  // 1. The record and the devices.
  if ((params.audioMode != 0 && params.audioMode != 1) || params.reserved1 != 0) return E_NOTIMPL;
  if (!e->videoFilter || !graph || !builder) return KVE_BAD_MONIKER;
  const bool ts = e->deviceMpeg;
  // The pin is sought from the most specific type to the least: interleaved, then a byte stream,
  // then whatever the capture category offers.
  Pin* capturePin = findPin(builder, e->videoFilter, PinDirection::Output, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved);
  if (!capturePin) capturePin = findPin(builder, e->videoFilter, PinDirection::Output, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Stream);
  if (!capturePin) capturePin = findPin(builder, e->videoFilter, PinDirection::Output, &PIN_CATEGORY_CAPTURE, nullptr);
  const bool dv = e->deviceDV || deliversDV(capturePin);
  streamDevice =
      ts || offers(capturePin, MEDIATYPE_Stream, {&MEDIASUBTYPE_MPEG2_TRANSPORT, &MEDIASUBTYPE_MPEG2_PROGRAM});
  // In audio mode 0 a separate sound device is required, unless the stream is DV or transport and
  // can bring its own sound.
  if (!e->audioFilter && params.audioMode == 0 && !dv && !ts) return KVE_BAD_MONIKER;

  // 2. The video stream source.
  if (!capturePin) return KVE_CAPTURE_BUILD;
  Pin* videoSource = capturePin;
  const bool hasPreview = findPin(builder, e->videoFilter, PinDirection::Output, &PIN_CATEGORY_PREVIEW, nullptr);
  Pin* videoPortPin = findPin(builder, e->videoFilter, PinDirection::Output, &PIN_CATEGORY_VIDEOPORT, nullptr);
  // A device with neither a preview nor a video-port pin has one output for two uses, so a tee
  // splits it. Its "Capture" pin feeds the file, and "Preview" is left for previewWhileCapturing.
  if (!hasPreview && !videoPortPin) {
    videoTee = makeFilter(ts ? CLSID_KVOutsideStreamTee : CLSID_SmartTee);
    if (!videoTee) return KVE_CAPTURE_BUILD;
    if (ts) {
      IStreamTeeParams* teeParams = nullptr;
      IFileSinkFilter* teeSink = nullptr;
      if (failed(videoTee->QueryInterface(IID_IStreamTeeParams, reinterpret_cast<void**>(&teeParams))) ||
          failed(videoTee->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&teeSink)))) {
        release(&teeParams);
        return KVE_CAPTURE_BUILD;
      }
      teeParams->SetParam(96, 1);
      teeSink->SetFileName(params.fileName, nullptr);
      release(&teeParams);
      release(&teeSink);
    }
    if (!add(videoTee, "Smart_Tee", &hr)) return KVE_CAPTURE_BUILD;
    if (failed(builder->RenderStream(nullptr, nullptr, capturePin, nullptr, videoTee.get()))) return KVE_CAPTURE_BUILD;
    videoSource = namedPin(videoTee.get(), "Capture");
    if (!videoSource) return KVE_CAPTURE_BUILD;
    // For a transport stream one more filter follows the tee, and its free output becomes the
    // video source for the steps below.
    if (ts) {
      transport = makeFilter(CLSID_KLTransport);
      if (!add(transport, "KL_Transport", &hr)) return KVE_CAPTURE_BUILD;
      if (failed(connectTo(graph, videoSource, transport.get()))) return KVE_CAPTURE_BUILD;
      videoSource = firstOutput(transport.get());
      if (!videoSource) return KVE_CAPTURE_BUILD;
    }
  } else if (videoPortPin) {
    // The video-port pin gets rendered even when no preview is wanted. That can bring a window of
    // its own, which is kept from opening when the graph runs and hidden.
    videoPort = true;
    if (failed(builder->RenderStream(&PIN_CATEGORY_VIDEOPORT, nullptr, e->videoFilter, nullptr, nullptr)))
      return KVE_CAPTURE_BUILD;
    if (IVideoWindow* window = GraphInterface<IVideoWindow>(graph, IID_IVideoWindow)) {
      window->put_AutoShow(OAFALSE);
      window->put_Visible(OAFALSE);
      window->Release();
    }
  }

  // 3. The audio stream source.
  Pin* audioSource = nullptr;
  if (e->audioFilter) {
    // A sound device that was chosen but has no capture pin fails the build; it is not silently
    // left out.
    audioSource = findPin(builder, e->audioFilter, PinDirection::Output, &PIN_CATEGORY_CAPTURE, nullptr);
    if (!audioSource) return KVE_CAPTURE_BUILD;
    // As with video, the sound is split by a tee when the device has no preview pin of its own.
    if (!findPin(builder, e->audioFilter, PinDirection::Output, &PIN_CATEGORY_PREVIEW, nullptr)) {
      audioTee = makeFilter(CLSID_SmartTee);
      if (!add(audioTee, "Audio_Smart_Tee", &hr)) return KVE_CAPTURE_BUILD;
      if (failed(connectTo(graph, audioSource, audioTee.get()))) return KVE_CAPTURE_BUILD;
      audioSource = namedPin(audioTee.get(), "Capture");
      if (!audioSource) return KVE_CAPTURE_BUILD;
    }
  }

  // 4. The compressors join the graph.
  if (videoCompressor && failed(graph->AddFilter(SharedOf(videoCompressor), "Video_Compressor")))
    return KVE_VIDEO_COMPRESSOR;
  const bool useAudioCompressor = audioCompressor && !makerEncoder;
  if (useAudioCompressor && failed(graph->AddFilter(SharedOf(audioCompressor), "Audio_Compressor")))
    return KVE_AUDIO_COMPRESSOR;

  // 5. A transport stream to compress is decoded first.
  if (ts && videoCompressor) {
    if (failed(addTransportDemux(e, "MPEG2_Demux_2", &captureDemux))) return E_FAIL;
    if (failed(connectTo(graph, videoSource, captureDemux.get()))) return E_FAIL;
    if (failed(mapPids(captureDemux.get()))) return E_FAIL;
    if (failed(addTransportDecoders(e, captureDemux.get(), "KV_MPEG_Audio_Decoder_2", "KV_MPEG_Video_Decoder_2", true,
                                    &captureAudioDecoder, &captureVideoDecoder)))
      return E_FAIL;
    // Both sources now come from the decoders, so the stream's own sound replaces a sound device
    // found in step 3.
    videoSource = firstOutput(captureVideoDecoder.get());
    audioSource = firstOutput(captureAudioDecoder.get());
    if (!videoSource || !audioSource) return E_FAIL;
  }

  // 6. DV split.
  if (deliversDV(capturePin) && (params.outputKind == 4 || videoCompressor)) {
    // Needed for kind 4, which is written with picture and sound apart, and for a compressor,
    // which needs the picture alone.
    dvSplitter = makeFilter(CLSID_DVSplitter);
    if (!add(dvSplitter, "Capture DV_Splitter", &hr)) return KVE_CAPTURE_BUILD;
    if (failed(connectTo(graph, videoSource, dvSplitter.get()))) return KVE_CAPTURE_BUILD;
    videoSource = findPin(builder, dvSplitter.get(), PinDirection::Output, nullptr, &MEDIATYPE_Video, true);
    // Replaces a sound device's pin from step 3. Null is allowed here and leaves the file without
    // sound, while a missing video pin is an error.
    audioSource = findPin(builder, dvSplitter.get(), PinDirection::Output, nullptr, &MEDIATYPE_Audio, true);
    if (!videoSource) return KVE_CAPTURE_BUILD;
  }

  // 7. Video compressor.
  bool dvOutput = false, mpegOutput = false;
  if (videoCompressor && videoSource) {
    // The error code tells the caller which kind of compressor refused the picture.
    const HRESULT toCompressor = makerEncoder ? KVE_VIDEO_TO_ENCODER : KVE_VIDEO_TO_COMPRESSOR;
    if (dvSplitter) {
      // The split stream still holds DV pictures, so they are decoded before the compressor gets
      // them.
      dvDecoder = makeFilter(CLSID_DVVideoCodec);
      if (!add(dvDecoder, "Capture DV_Decoder", &hr)) return toCompressor;
      if (failed(connectTo(graph, videoSource, dvDecoder.get()))) return toCompressor;
      if (failed(builder->RenderStream(nullptr, &MEDIATYPE_Video, dvDecoder.get(), nullptr, videoCompressor)))
        return toCompressor;
    } else if (failed(builder->RenderStream(nullptr, nullptr, videoSource, nullptr, videoCompressor))) {
      // Asked right after the failure, while the source pin still shows what it offers, so that
      // the caller can give a reason.
      e->videoRefusal = refusalOf(videoCompressor, videoSource);
      return toCompressor;
    }
    // Must come after the connection above, which is what overwrites the stored settings. The
    // maker's encoder is excluded because it gets its whole block further down.
    if (!makerEncoder && failed(giveBackVideoSettings(videoCompressor, codecs->videoSettings))) return E_FAIL;
    if (makerEncoder) {
      // The encoder's single output will hold picture and sound, so sound is required here.
      // Clearing audioSource afterwards keeps steps 8 and 11 from connecting it a second time.
      if (!audioSource || failed(builder->RenderStream(nullptr, nullptr, audioSource, nullptr, videoCompressor)))
        return KVE_AUDIO_TO_ENCODER;
      audioSource = nullptr;
      IMpegVideoEncoderSettings* video = nullptr;
      if (failed(videoCompressor->QueryInterface(IID_IMpegVideoEncoderSettings, reinterpret_cast<void**>(&video))) ||
          !video)
        return E_FAIL;
      HRESULT s = S_OK;
      // The interfaces take bare pointers, so the size test is what guarantees a full block. A
      // shorter one is skipped and the encoder keeps the settings it has; the same holds for the
      // audio and extra blocks.
      if (codecs->videoSettings.size() >= kVideoEncoderSettingsBytes) s = video->SetSettings(codecs->videoSettings.data());
      if (succeeded(s)) s = video->SetPerformance(1, 5, 0);
      video->Release();
      if (failed(s)) return E_FAIL;
      if (codecs->audioSettings.size() >= kAudioEncoderSettingsBytes) {
        IMpegAudioEncoderSettings* audio = nullptr;
        if (failed(videoCompressor->QueryInterface(IID_IMpegAudioEncoderSettings, reinterpret_cast<void**>(&audio))) ||
            !audio)
          return E_FAIL;
        s = audio->SetSettings(codecs->audioSettings.data());
        audio->Release();
        if (failed(s)) return E_FAIL;
      }
      if (codecs->extraSettings.size() >= kExtraSettingsBytes) {
        IMpegEncoderExtraSettings* extra = nullptr;
        if (failed(videoCompressor->QueryInterface(IID_IMpegEncoderExtraSettings, reinterpret_cast<void**>(&extra))) ||
            !extra)
          return E_FAIL;
        s = extra->SetExtraSettings(codecs->extraSettings.data());
        extra->Release();
        if (failed(s)) return E_FAIL;
      }
    }
    // The source moves on to the compressor's free output, tried as a byte stream first, then
    // interleaved, then plain video.
    videoSource = findPin(builder, videoCompressor, PinDirection::Output, nullptr, &MEDIATYPE_Stream, true);
    if (!videoSource) videoSource = findPin(builder, videoCompressor, PinDirection::Output, nullptr, &MEDIATYPE_Interleaved, true);
    if (!videoSource) videoSource = findPin(builder, videoCompressor, PinDirection::Output, nullptr, &MEDIATYPE_Video, true);
    if (!videoSource) return E_FAIL;
    // What the compressor really offers, not what was asked for, decides the output kind in step
    // 9.
    dvOutput = offers(videoSource, MEDIATYPE_Video, {&MEDIASUBTYPE_dvsd, &kDVSD}) ||
               offers(videoSource, MEDIATYPE_Interleaved, {&MEDIASUBTYPE_dvsd, &kDVSD}) ||
               offers(videoSource, MEDIATYPE_Stream, {&MEDIASUBTYPE_dvsd, &kDVSD});
    mpegOutput = offers(videoSource, MEDIATYPE_Stream, {&MEDIASUBTYPE_MPEG2_TRANSPORT, &MEDIASUBTYPE_MPEG2_PROGRAM}) ||
                 offers(videoSource, MEDIATYPE_Video, {&MEDIASUBTYPE_MPEG2_TRANSPORT, &MEDIASUBTYPE_MPEG2_PROGRAM});
    e->dvOutput = dvOutput;
    e->mpegOutput = mpegOutput;
  }

  // 8. Audio compressor.
  if (useAudioCompressor && audioSource) {
    if (failed(builder->RenderStream(nullptr, nullptr, audioSource, nullptr, audioCompressor)))
      return KVE_AUDIO_TO_COMPRESSOR;
    // The index must lie within the list's count and also within the room of its array, in case
    // the count is larger than the array.
    if (codecs->audioFormats && codecs->audioFormatIndex >= 0 &&
        codecs->audioFormatIndex < std::min(codecs->audioFormats->count, kFormatListRoom)) {
      MediaType mt;
      if (succeeded(KVMediaTypeFromRecord(&codecs->audioFormats->entries[codecs->audioFormatIndex].mediaType, &mt))) {
        // An interface from the codec set is only borrowed; one fetched here is marked by own and
        // has to be released.
        IAMStreamConfig* config = codecs->audioConfig;
        Pin* out = findPin(builder, audioCompressor, PinDirection::Output, nullptr, &MEDIATYPE_Audio);
        bool own = false;
        if (!config && out && succeeded(out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config))))
          own = true;
        if (config) {
          // A stored format without a subtype takes over the one in effect, so that a complete
          // type is set.
          if (mt.subtype.isNull()) {
            MediaType current;
            if (succeeded(config->GetFormat(&current))) mt.subtype = current.subtype;
          }
          // The result is not looked at: if the compressor refuses the format, the build goes on.
          config->SetFormat(mt);
          if (own) config->Release();
        }
      }
    }
    // Looked up once the input is connected and the format set; this free output is what goes to
    // the writer.
    audioSource = findPin(builder, audioCompressor, PinDirection::Output, nullptr, &MEDIATYPE_Audio, true);
    if (!audioSource) return KVE_AUDIO_TO_COMPRESSOR;
  }

  // 9. The output kind.
  // A device's MPEG-2 stream of either kind is written as it comes: an AVI
  // cannot hold it.
  params.outputKind =
      AdjustedOutputKind(params.outputKind, streamDevice, videoCompressor != nullptr, dvOutput, mpegOutput);
  // Kind 3 puts picture and sound into one stream, so no stream can be the master, which -1
  // expresses. It has to be set before writerStep hands it to the multiplexer.
  if (params.outputKind == 3) params.masterStream = -1;

  // 10. Writer.
  Filter* entry = nullptr;
  // The writing end is built first, so that entry already names the filter that takes the streams:
  // the AVI multiplexer, or for kinds 5 and 6 the statistics filter.
  if (HRESULT w = writerStep(&entry); failed(w)) return w;

  // 11. The streams into the writer's entry.
  if (dvOutput && (params.outputKind == 3 || params.outputKind == 5)) {
    // The multiplexer joins the compressed DV picture and the sound into one stream, as both of
    // these kinds need. Kind 4 takes the other branch and gets the two streams apart.
    dvMux = makeFilter(CLSID_DVMux);
    if (!add(dvMux, "DV_Mux", &hr)) return KVE_CAPTURE_BUILD;
    if (failed(connectTo(graph, videoSource, dvMux.get()))) return KVE_CAPTURE_BUILD;
    if (audioSource && failed(builder->RenderStream(nullptr, &MEDIATYPE_Audio, audioSource, nullptr, dvMux.get())))
      return KVE_CAPTURE_BUILD;
    if (failed(connectTo(graph, firstOutput(dvMux.get()), entry))) return KVE_CAPTURE_BUILD;
  } else {
    // Video is connected before sound and so takes the entry's first free input.
    if (videoSource && failed(connectTo(graph, videoSource, entry))) return KVE_CAPTURE_BUILD;
    // The device's own stream written whole carries its sound: a sound
    // device chosen beside it has no place in that file.
    const bool ownStream = streamDevice && !videoCompressor && params.outputKind == 6;
    if (audioSource && !ownStream && failed(connectTo(graph, audioSource, entry))) return KVE_CAPTURE_BUILD;
  }

  // 12. The graph's clock.
  void* clock = nullptr;
  if (succeeded(CreateInstance(CLSID_SystemClock, IID_IReferenceClock, &clock)) && clock) {
    // The graph is given the clock before the count from CreateInstance goes back. If no clock can
    // be created, the build continues.
    graph->SetSyncSource(static_cast<IReferenceClock*>(clock));
    static_cast<IReferenceClock*>(clock)->Release();
  }

  // 13. Preview while capturing.
  if (params.previewWhileCapturing)
    if (HRESULT pv = previewWhileCapturing(); failed(pv)) return pv;

  // 14. Events, dropped-frame counts, built.
  release(&e->events);
  if (failed(graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&e->events))) || !e->events)
    return KVE_NO_EVENTS;
  release(&droppedFrames);
  // Asked first for an interleaved capture pin, then for a video one. A device without
  // dropped-frame counts does not fail the build.
  if (failed(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, e->videoFilter, IID_IAMDroppedFrames,
                                    reinterpret_cast<void**>(&droppedFrames))))
    builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, e->videoFilter, IID_IAMDroppedFrames,
                           reinterpret_cast<void**>(&droppedFrames));
  // Reached only when every required step succeeded, so a failed build does not set this state.
  e->captureState = KV_STATE_BUILT;
  return S_OK;
}

// Expects params.outputKind to be adjusted already. Names and existing files are checked before a
// filter is created, then the chain is put together from the file backwards, and *entry receives
// its front filter.
HRESULT KVCaptureSetup::writerStep(Filter** entry)
{
  KVCaptureEngineImpl* e = engine;
  FilterGraph* graph = e->graph;
  HRESULT hr = S_OK;
  // The length is bounded by the array, so a name that fills it without a terminator is read no
  // further than its end.
  const std::string base(params.fileName, strnlen(params.fileName, sizeof params.fileName));

  // 1. The base name can be a file; the volume's file system.
  if (!BaseNameCreatable(base)) return KVE_FILE_CREATE;
  const size_t slash = base.rfind('/');
  // "clip" gives ".", "/clip" gives "/" and "/video/clip" gives "/video". The root needs its own
  // case because cutting at position 0 would leave an empty name.
  const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : base.substr(0, slash);
  const VolumeInfo volume = QueryVolume(folder);
  fat = volume.fat;

  // 2. Writer and extension by kind.
  const int kind = params.outputKind;
  const char* pattern = OutputPattern(kind);
  if (!pattern) return E_NOTIMPL;
  const bool outsideWriter = kind == 3 && e->aviWriterAvailable;
  // Skips the "%s" of the pattern: base "/video/clip" with kind 2 gives "/video/clip.avi".
  outputName = base + (pattern + 2);

  // 3. The output file: an existing one is kept unless overwriting is on,
  // and then replaced only when the new file is complete.
  struct stat st {};
  if (::stat(outputName.c_str(), &st) == 0) {
    // The order sets the answer: something that is no regular file or cannot be written counts as
    // locked even when overwriting is off. The folder is tested as well, because replacing a file
    // changes its directory.
    if (!S_ISREG(st.st_mode) || ::access(outputName.c_str(), W_OK) != 0) return KVE_FILE_LOCKED;
    if (!params.overwrite) return KVE_FILE_EXISTS;
    if (::access(folder.c_str(), W_OK) != 0) return KVE_FILE_LOCKED;
  } else if (errno != ENOENT) {
    // Only ENOENT shows that the name is free; after another error nothing is known about the
    // file, so it counts as locked.
    return KVE_FILE_LOCKED;
  }

  // 4. Free space.
  freeSpace = volume.freeBytes;

  // 5. The writer.
  writer = makeFilter(outsideWriter ? CLSID_KVOutsideAviWriter : CLSID_FileWriter);
  if (!writer) return KVE_WRITER;
  if (!add(writer, "File_Writer", &hr)) return E_FAIL;
  if (failed(writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&m_sink))) || !m_sink)
    return KVE_FILE_CREATE;
  if (failed(m_sink->SetFileName(outputName, nullptr))) return KVE_FILE_CREATE;

  // Bit 1 turns on the time limit and bit 4 the size limit. Bits 8 and 16 matter just to the
  // outside writer.
  const uint32_t flags = uint32_t(params.limitFlags);
  if (outsideWriter) {
    // 6. The outside writer keeps its own limits and statistics.
    if (failed(writer->QueryInterface(IID_IAviWriterParams, reinterpret_cast<void**>(&aviWriter))) || !aviWriter)
      return E_FAIL;
    if (flags & 1) aviWriter->SetParam(96, long(limitMs(params.timeLimit)));
    // The size goes in as units of 1024 bytes, rounded down: 1048576 becomes 1024.
    if (flags & (4 | 8)) aviWriter->SetParam(48, long(params.sizeLimit / 1024));
    // Bit 8 wins when 16 is set too, and parameter 32 gets a value in each of the three cases.
    if (flags & 8) {
      aviWriter->SetParam(32, 34);
      aviWriter->SetParam(80, 1);
    } else if (flags & 16) {
      aviWriter->SetParam(32, 35);
      aviWriter->SetParam(80, 1);
    } else {
      aviWriter->SetParam(32, 33);
    }
  } else {
    // 7. The statistics filter in front of the writer.
    HRESULT made = S_OK;
    std::shared_ptr<KV_CapStatFilter> stat = KV_CapStatFilter::CreateInstance(nullptr, &made);
    // A factory that returns no filter and no error code either is reported as out of memory.
    if (!stat) return made < 0 ? made : E_OUTOFMEMORY;
    if (failed(stat->QueryInterface(IID_ICapStatFilter, reinterpret_cast<void**>(&capStat))) || !capStat)
      return E_NOINTERFACE;
    const uint64_t free64 = uint64_t(freeSpace);
    const uint64_t size = (flags & 4) ? uint64_t(params.sizeLimit) : 0;
    // Raw DV, and a device's MPEG stream written as it comes, carry no file
    // positions of a multiplexer: the filter counts their bytes instead.
    const bool uncompressed = !(e->codecs && e->codecs->videoCompressor);
    // With a video compressor a transport device is not raw, since its stream is decoded and
    // compressed anew.
    const bool rawStream = kind == 5 || (uncompressed && (e->deviceMpeg || (kind == 6 && streamDevice)));
    // The 64-bit sizes are passed as low and high halves: 5368709120 bytes become 1073741824 and
    // 1. A size or time limit that is switched off is passed as 0.
    limits[0] = uint32_t(free64);
    limits[1] = uint32_t(free64 >> 32);
    limits[2] = uint32_t(size);
    limits[3] = uint32_t(size >> 32);
    limits[4] = fat ? 1 : 0;
    limits[5] = (flags & 1) ? limitMs(params.timeLimit) : 0;
    limits[6] = rawStream ? 0 : 1;
    capStat->setLimits(limits[0], limits[1], limits[2], limits[3], limits[4], limits[5], limits[6]);
    statistics = stat;
    if (!add(statistics, "Capture_Statistic", &hr)) return E_FAIL;
  }

  // 8. Raw DV and MPEG: the statistics filter straight into the writer,
  // which keeps the file when the capture stops (no multiplexer ends it).
  if (kind == 5 || kind == 6) {
    // The outside writer is chosen for kind 3 alone, so the statistics filter exists whenever this
    // branch runs.
    IFileSinkFilter2* sink2 = nullptr;
    if (succeeded(writer->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink2))) && sink2) {
      sink2->SetMode(KL_FILE_KEEP_ON_STOP);
      sink2->Release();
    }
    if (failed(connectTo(graph, firstOutput(statistics.get()), writer.get()))) return KVE_CAPTURE_BUILD;
    *entry = statistics.get();
    return S_OK;
  }

  // 9. AVI: the multiplexer in front.
  aviMux = makeFilter(CLSID_AviDest);
  if (!add(aviMux, "AVI_Mux", &hr)) return E_FAIL;
  IConfigAviMux* config = nullptr;
  if (succeeded(aviMux->QueryInterface(IID_IConfigAviMux, reinterpret_cast<void**>(&config))) && config) {
    // Adds the older index form, for players that read no other.
    config->SetOutputCompatibilityIndex(true);
    if (params.audioMode == 0) config->SetMasterStream(params.masterStream);
    config->Release();
  }
  IConfigInterleaving* interleaving = nullptr;
  if (succeeded(aviMux->QueryInterface(IID_IConfigInterleaving, reinterpret_cast<void**>(&interleaving))) &&
      interleaving) {
    // With no interleaving, the multiplexer writes data in the order it arrives.
    interleaving->put_Mode(INTERLEAVE_NONE);
    interleaving->Release();
  }
  if (!outsideWriter) {
    // Data flows from multiplexer to statistics filter to writer, but the connections are made
    // from the writer back. The outside writer has no statistics filter, so there the multiplexer
    // connects to it directly.
    if (failed(connectTo(graph, firstOutput(statistics.get()), writer.get()))) return KVE_CAPTURE_BUILD;
    if (failed(connectTo(graph, firstOutput(aviMux.get()), statistics.get()))) return KVE_CAPTURE_BUILD;
  } else if (failed(connectTo(graph, firstOutput(aviMux.get()), writer.get()))) {
    return KVE_CAPTURE_BUILD;
  }
  *entry = aviMux.get();
  return S_OK;
}

// Runs after the capture path is connected and adds a second branch beside it, taken from the
// tee's "Preview" pin or from the device's own preview pin.
HRESULT KVCaptureSetup::previewWhileCapturing()
{
  KVCaptureEngineImpl* e = engine;
  ICaptureGraphBuilder2* builder = e->builder;
  if (e->deviceMpeg) {
    // The transport preview needs the tee from step 2, which build leaves out for a device with a
    // preview or video-port pin of its own.
    if (!videoTee) return E_FAIL;
    if (failed(addTransportDemux(e, "MPEG2_Demux", &demux))) return E_FAIL;
    Pin* preview = namedPin(videoTee.get(), "Preview");
    if (!preview) return KVE_VIDEO_PREVIEW;
    if (failed(builder->RenderStream(nullptr, &MEDIATYPE_Stream, preview, nullptr, demux.get()))) return E_FAIL;
    if (failed(mapPids(demux.get()))) return E_FAIL;
    if (failed(addTransportDecoders(e, demux.get(), "KV_MPEG_Audio_Decoder", "KV_MPEG_Video_Decoder", false,
                                    &audioDecoder, &videoDecoder)))
      return E_FAIL;
    // This path uses the engine's preview record; the path below uses the one embedded in the
    // capture record.
    return KVPreviewWindow::Create(e->graph, e->previewParams, &m_window);
  }
  // A program stream shows no picture before it is taken apart and decoded,
  // which nothing in this graph does: the take goes on unseen, as the
  // device's preview shows nothing either.
  if (streamDevice) return S_OK;
  const KVPreviewParams& embedded = params.preview;
  const bool dv = e->deviceDV || captureFormatIsDv(e);
  if (videoTee) {
    Pin* preview = namedPin(videoTee.get(), "Preview");
    if (!preview) return KVE_VIDEO_PREVIEW;
    // A tee has one preview pin, so the type follows from whether the device is DV. Without a tee,
    // both forms are tried in turn on the device.
    if (failed(builder->RenderStream(nullptr, dv ? &MEDIATYPE_Interleaved : &MEDIATYPE_Video, preview, nullptr, nullptr)))
      return KVE_VIDEO_PREVIEW;
  } else {
    HRESULT hr = builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Interleaved, e->videoFilter, nullptr, nullptr);
    if (failed(hr))
      hr = builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, e->videoFilter, nullptr, nullptr);
    if (failed(hr)) return KVE_VIDEO_PREVIEW;
  }
  if (dv)
    if (HRESULT hr = applyDvPreview(e, embedded.mode, embedded.dvResolution); failed(hr)) return hr;
  // Modes 1 and 3 play the sound device while capturing. A failed sound rendering is ignored so
  // that the capture goes on, but a tee without its "Preview" pin is an error.
  if ((embedded.mode == 1 || embedded.mode == 3) && e->audioFilter) {
    if (audioTee) {
      Pin* preview = namedPin(audioTee.get(), "Preview");
      if (!preview) return KVE_AUDIO_PREVIEW;
      builder->RenderStream(nullptr, &MEDIATYPE_Audio, preview, nullptr, nullptr);
    } else {
      builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Audio, e->audioFilter, nullptr, nullptr);
    }
  }
  return KVPreviewWindow::Create(e->graph, embedded, &m_window);
}

} // namespace kv
