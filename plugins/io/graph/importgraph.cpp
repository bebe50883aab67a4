// Building the import graphs. The maker's MPEG splitter and DV decoder files
// are tried first, from the filter folder only; without them the system's
// own splitter and decoder take their place.
#include "importgraph.h"

#include <QDebug>

using namespace fg;

// Turns a file name into a connected filter chain that ends in a COutputRenderer, once for
// pictures and once for sound. Both Build methods clear the old graph, run buildToSplitter, pick
// an output pin by major type, lead it through decoders where needed and connect the renderer
// last. The Connect helpers return the filter they joined, or null after taking a filter that
// would not connect out of the graph again. A failing step breaks out of the do block to one
// shared release(), so steps need no cleanup of their own for the filters already in members.
const Guid CLSID_KVMpegSplitter{0x2BE4D120, 0x6F2E, 0x4B3A, {0xB0, 0xBD, 0xE8, 0x80, 0x91, 0x72, 0x38, 0xDC}};
const Guid CLSID_KVDVDecoder{0xE8AC42C0, 0x0810, 0x11D5, {0x80, 0x62, 0x00, 0x00, 0x1C, 0x0B, 0x1B, 0x7F}};

// The comparison is by exact code, so letter case counts: "dvsd" and "DVSD" are separate entries,
// and a spelling not listed, such as "Dvsd", is not treated as DV.
bool IsDvSubtype(const Guid& subtype)
{
  for (uint32_t code : {fourcc("dvsd"), fourcc("dvhd"), fourcc("CDVC"), fourcc("DVSD"), fourcc("DC25")})
    if (subtype == fourccGuid(code)) return true;
  return false;
}

namespace {

// Adds `f` under `name` and connects `pin` to its first input pin directly;
// on failure the filter leaves the graph again.
bool addAndConnectDirect(FilterGraph* g, const FilterPtr& f, const char* name, Pin* pin)
{
  // A null filter is refused here, so callers can pass on the result of CreateFilter or a failed
  // load unchecked.
  if (!f || failed(g->AddFilter(f, name))) return false;
  Pin* in = FindInputPin(f.get());
  if (in && succeeded(g->ConnectDirect(pin, in, nullptr))) return true;
  // Without the removal, a rejected candidate would stay in the graph unconnected while the caller
  // tries the next one.
  g->RemoveFilter(f.get());
  return false;
}

// AVI is decided by its subtype alone: if the AVI splitter fails, the MPEG splitters are not
// tried. Any other subtype, even WAVE or an unknown one, goes to the MPEG splitters, which refuse
// it by failing to connect.
FilterPtr ConnectSplitter(FilterGraph* g, Pin* sourcePin, const Guid& subtype)
{
  if (subtype == MEDIASUBTYPE_Avi) {
    FilterPtr f = CreateFilter(SystemFilter::AviSplitter);
    return addAndConnectDirect(g, f, "AVI Splitter", sourcePin) ? f : nullptr;
  }
  FilterPtr f;
  if (succeeded(LoadFilterFromFile(CLSID_KVMpegSplitter, "gantry.ax", &f)) &&
      addAndConnectDirect(g, f, "KV MPEG Splitter", sourcePin))
    return f;
  f = CreateFilter(SystemFilter::MPEG1Splitter);
  return addAndConnectDirect(g, f, "MS MPEG1 Splitter", sourcePin) ? f : nullptr;
}

FilterPtr ConnectWaveParser(FilterGraph* g, Pin* sourcePin, const Guid& subtype)
{
  if (!(subtype == MEDIASUBTYPE_WAVE)) return nullptr;
  FilterPtr f = CreateFilter(SystemFilter::WAVEParser);
  return addAndConnectDirect(g, f, "WAVE Parser", sourcePin) ? f : nullptr;
}

FilterPtr ConnectDvSplitter(FilterGraph* g, Pin* pin)
{
  FilterPtr f = CreateFilter(SystemFilter::DVSplitter);
  return addAndConnectDirect(g, f, "DV Splitter", pin) ? f : nullptr;
}

// The system decoder stands in only when the first one cannot be loaded or added. If the first one
// is added but does not connect, the result is null and the caller decides what follows. Connect,
// unlike ConnectDirect, lets the graph put other filters between the pins.
FilterPtr ConnectDvDecoder(FilterGraph* g, Pin* pin)
{
  FilterPtr f;
  if (failed(LoadFilterFromFile(CLSID_KVDVDecoder, "ferrule.ax", &f)) || failed(g->AddFilter(f, "KV DVDecoder"))) {
    f = CreateFilter(SystemFilter::DVVideoCodec);
    if (!f || failed(g->AddFilter(f, "DVDecoder"))) return nullptr;
  }
  // Set before any pin is connected; a decoder without this interface is used as it is.
  if (auto* dv = dynamic_cast<IPDVDec*>(f.get())) dv->put_IPDisplay(DVRESOLUTION_FULL);
  Pin* in = FindInputPin(f.get());
  if (in && succeeded(g->Connect(pin, in))) return f;
  g->RemoveFilter(f.get());
  return nullptr;
}

// A DV subtype whose DV decoder fails still goes on to the mapper. There the first filter that
// connects directly wins, in the mapper's order; the merit floor leaves out filters marked as not
// to be used.
FilterPtr ConnectMappedDecoder(FilterGraph* g, Pin* pin, const Guid& subtype)
{
  if (IsDvSubtype(subtype))
    if (FilterPtr f = ConnectDvDecoder(g, pin)) return f;
  FilterMapper mapper;
  for (FilterEntry& e :
       mapper.EnumMatchingFilters(true, MERIT_DO_NOT_USE + 1, MEDIATYPE_Video, subtype, MEDIATYPE_Video, GUID_NULL)) {
    FilterPtr f = e.create ? e.create() : nullptr;
    if (addAndConnectDirect(g, f, e.friendlyName.c_str(), pin)) return f;
  }
  return nullptr;
}

FilterPtr ConnectVcmWrapper(FilterGraph* g, Pin* pin)
{
  FilterPtr f = CreateFilter(SystemFilter::AVIDec);
  if (!f || failed(g->AddFilter(f, "VCMWrapper Filter"))) return nullptr;
  Pin* in = FindInputPin(f.get());
  if (in && succeeded(g->Connect(pin, in))) return f;
  g->RemoveFilter(f.get());
  return nullptr;
}

} // namespace

CImportGraph::~CImportGraph() { release(); }

void CImportGraph::release()
{
  // The graph stops and disconnects first; then the filters go.
  m_pGraph.reset();
  m_pRenderer.reset();
  m_pDecoder.reset();
  m_pDvSplitter.reset();
  m_pSplitter.reset();
  m_pSource.reset();
}

// `audio` only adds the WAVE parser as a last resort. On false, the graph and source may already
// be set; the calling Build releases them.
bool CImportGraph::buildToSplitter(bool audio)
{
  m_pGraph = std::make_unique<FilterGraph>();
  if (failed(m_pGraph->AddSourceFilter(m_fileName, "File Reader", &m_pSource))) return false;
  Pin* out = FindPinByDirection(m_pSource.get(), PinDirection::Output);
  Guid subtype;
  bool stream = false;
  // The first stream type the source offers decides the splitter; later ones are not looked at.
  if (out)
    for (const MediaType& mt : out->EnumMediaTypes())
      if (mt.majortype == MEDIATYPE_Stream) {
        subtype = mt.subtype;
        stream = true;
        break;
      }
  if (!stream) return false;
  m_pSplitter = ConnectSplitter(m_pGraph.get(), out, subtype);
  if (!m_pSplitter && audio) m_pSplitter = ConnectWaveParser(m_pGraph.get(), out, subtype);
  return m_pSplitter != nullptr;
}

bool CVideoGraph::Build(const std::string& fileName)
{
  release();
  m_fileName = fileName;
  bool ok = false;
  do {
    // The media detector's first video stream gives rate and length.
    MediaDet det;
    long streams = 0;
    if (failed(det.put_Filename(fileName)) || failed(det.get_OutputStreams(&streams))) break;
    bool found = false;
    // With sound as stream 0 and pictures as stream 1, the loop reads rate and length from stream
    // 1 and stops before stream 2.
    for (long i = 0; i < streams && !found; ++i) {
      Guid major;
      if (succeeded(det.put_CurrentStream(i)) && succeeded(det.get_StreamType(&major)) && major == MEDIATYPE_Video) {
        det.get_FrameRate(&m_frameRate);
        det.get_StreamLength(&m_streamLength);
        found = true;
      }
    }
    if (!found) break;
    if (!buildToSplitter(false)) break;

    Guid subtype;
    Pin* pin = FindPinByMajorType(m_pSplitter.get(), MEDIATYPE_Video, PinDirection::Output, &subtype);
    // Interleaved DV is looked for only when the splitter has no plain video pin.
    Pin* interleaved =
        pin ? nullptr : FindPinByMajorType(m_pSplitter.get(), MEDIATYPE_Interleaved, PinDirection::Output);
    if (!pin && !interleaved) break;

    Pin* toRenderer = nullptr;
    if (interleaved) {
      m_pDvSplitter = ConnectDvSplitter(m_pGraph.get(), interleaved);
      Pin* dvVideo =
          m_pDvSplitter ? FindPinByMajorType(m_pDvSplitter.get(), MEDIATYPE_Video, PinDirection::Output) : nullptr;
      m_pDecoder = dvVideo ? ConnectDvDecoder(m_pGraph.get(), dvVideo) : nullptr;
      if (!m_pDecoder) break;
      toRenderer = FindPinByMajorType(m_pDecoder.get(), MEDIATYPE_Video, PinDirection::Output);
    } else if (IsDvSubtype(subtype)) {
      m_pDecoder = ConnectMappedDecoder(m_pGraph.get(), pin, subtype);
      // Without a decoder, DV goes on undecoded from the splitter's pin, leaving the second
      // connection pass below to find one. Other subtypes give up at this point.
      toRenderer = m_pDecoder ? FindPinByMajorType(m_pDecoder.get(), MEDIATYPE_Video, PinDirection::Output) : pin;
    } else {
      m_pDecoder = ConnectMappedDecoder(m_pGraph.get(), pin, subtype);
      if (!m_pDecoder) m_pDecoder = ConnectVcmWrapper(m_pGraph.get(), pin);
      if (!m_pDecoder) break;
      toRenderer = FindPinByMajorType(m_pDecoder.get(), MEDIATYPE_Video, PinDirection::Output);
    }
    if (!toRenderer) break;

    // ConnectVideoRenderer: the four picture types in order, directly, then
    // through whatever converter the graph finds.
    HRESULT hr = E_FAIL;
    m_pRenderer = COutputRenderer::Create(&hr);
    if (!m_pRenderer || failed(m_pGraph->AddFilter(m_pRenderer->filter(), "Video Output Renderer"))) break;
    bool connected = false;
    // Up to eight attempts: a direct RGB24 connection is preferred to UYVY through a converter,
    // because the four direct tries come first.
    for (int pass = 0; pass < 2 && !connected; ++pass)
      for (const Guid* s : {&MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_YUYV, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB24}) {
        MediaType accepted;
        accepted.majortype = MEDIATYPE_Video;
        accepted.subtype = *s;
        // Must precede the connection attempt, since the renderer's pin checks offered types
        // against it. The format type stays null, so any format passes.
        m_pRenderer->SetAcceptedMediaType(&accepted);
        Pin* in = m_pRenderer->inputPin();
        if (succeeded(pass == 0 ? m_pGraph->ConnectDirect(toRenderer, in, nullptr)
                                : m_pGraph->Connect(toRenderer, in))) {
          connected = true;
          break;
        }
      }
    if (!connected) {
      m_pGraph->RemoveFilter(m_pRenderer->filter().get());
      m_pRenderer.reset();
      break;
    }
    m_pRenderer->GetConnectedMediaType(&m_connectedType);
    int64_t duration = 0;
    // The duration is only a test here: a graph that cannot tell its length is refused, while
    // m_streamLength keeps the detector's value.
    if (failed(m_pGraph->SetTimeFormat(TIME_FORMAT_MEDIA_TIME)) || failed(m_pGraph->GetDuration(&duration))) break;
    ok = true;
  } while (false);
  if (!ok) {
    qDebug("CVideoGraph: no graph for %s", fileName.c_str());
    release();
  }
  return ok;
}

bool CAudioGraph::Build(const std::string& fileName)
{
  release();
  m_fileName = fileName;
  bool ok = false;
  do {
    if (!buildToSplitter(true)) break;
    Pin* pin = nullptr;
    // The reverse of the video order: interleaved DV is tried first, and a plain audio pin serves
    // when it yields no sound.
    if (Pin* interleaved = FindPinByMajorType(m_pSplitter.get(), MEDIATYPE_Interleaved, PinDirection::Output)) {
      m_pDvSplitter = ConnectDvSplitter(m_pGraph.get(), interleaved);
      if (m_pDvSplitter) pin = FindPinByMajorType(m_pDvSplitter.get(), MEDIATYPE_Audio, PinDirection::Output);
    }
    if (!pin) pin = FindPinByMajorType(m_pSplitter.get(), MEDIATYPE_Audio, PinDirection::Output);
    if (!pin) break;

    // ConnectAudioRenderer: 16-bit PCM, with whatever decoder the graph
    // puts between.
    HRESULT hr = E_FAIL;
    m_pRenderer = COutputRenderer::Create(&hr);
    if (!m_pRenderer || failed(m_pGraph->AddFilter(m_pRenderer->filter(), "Audio Output Renderer"))) break;
    MediaType accepted;
    accepted.majortype = MEDIATYPE_Audio;
    accepted.subtype = MEDIASUBTYPE_PCM;
    accepted.formattype = FORMAT_WaveFormatEx;
    m_pRenderer->SetAcceptedMediaType(&accepted);
    if (failed(m_pGraph->Connect(pin, m_pRenderer->inputPin()))) {
      m_pGraph->RemoveFilter(m_pRenderer->filter().get());
      m_pRenderer.reset();
      break;
    }
    // A format the first sample carries becomes known.
    FilterState st;
    // Pausing starts the stream, and Receive then blocks until WaitFirstSample lets one sample
    // through. If none comes within 500 ms, the build goes on with the connection's type. Stopping
    // drops the sample but not the type it carried, so the type can still be read afterwards.
    m_pGraph->Pause();
    m_pGraph->GetState(-1, &st);
    WaitFirstSample(m_pRenderer.get(), 500);
    m_pGraph->Stop();
    m_pRenderer->GetConnectedMediaType(&m_connectedType);

    int64_t zero = 0;
    // The first sample has been used up, so reading is set back to the start; the stop position is
    // left alone. The time format comes first because position and duration are expressed in it:
    // 2.5 s is 25,000,000 units.
    if (failed(m_pGraph->SetTimeFormat(TIME_FORMAT_MEDIA_TIME)) ||
        failed(m_pGraph->SetPositions(&zero, FilterGraph::AbsolutePositioning, nullptr, FilterGraph::NoPositioning)) ||
        failed(m_pGraph->GetDuration(&m_duration)))
      break;
    ok = true;
  } while (false);
  if (!ok) {
    qDebug("CAudioGraph: no graph for %s", fileName.c_str());
    release();
  }
  return ok;
}
