// The infinite tee, the MPEG-2 demultiplexer and its program stream reader,
// the ACM wrapper, and the device I/O layer with the simulated Heron driver.
#include "kldeviceio.h"
#include "klheron.h"
#include "klsystemfilters.h"
#include "layertest.h"
#include "streamends.h"

#include <array>

using namespace lt;

namespace {

// The format block stays empty, so a caller whose type needs one, as the PCM test's does, sets it
// afterwards.
MediaType typeOf(const Guid& major, const Guid& sub)
{
  MediaType mt;
  mt.majortype = major;
  mt.subtype = sub;
  return mt;
}

// Creates a filter by class id and turns the raw reference into shared ownership. Gives null when
// the class can't be created, which the device test relies on to see a filter class disappear.
FilterPtr make(const Guid& clsid)
{
  void* p = nullptr;
  if (failed(CreateInstance(clsid, IID_IBaseFilter, &p))) return nullptr;
  auto* f = static_cast<Filter*>(p);
  // The shared owner has to be taken before the Release below: the reference from CreateInstance
  // may be the only one keeping the filter alive.
  FilterPtr shared = SharedOf(f);
  f->Release();
  return shared;
}

// Lists names in GetPin order, so the comparisons in the tests check the order of the pins as well
// as which ones exist.
std::vector<std::string> pinNames(Filter* f)
{
  std::vector<std::string> out;
  for (int i = 0; i < f->GetPinCount(); ++i) out.push_back(f->GetPin(i)->Name());
  return out;
}

// --- program stream packets --------------------------------------------------------------

std::vector<uint8_t> pts5(int64_t pts, uint8_t marker)
{
  // Spreads a 33-bit time over five bytes: 3 bits beside the marker, then 8, 7, 8 and 7 bits, with
  // the lowest bit of the first, third and fifth byte set to 1. With marker 0x20, 90000 becomes 21
  // 00 05 BF 21 in hex.
  return {uint8_t(marker | ((pts >> 29) & 0x0E) | 1), uint8_t(pts >> 22), uint8_t(((pts >> 14) & 0xFE) | 1),
          uint8_t(pts >> 7), uint8_t(((pts << 1) & 0xFE) | 1)};
}
// An MPEG-2 PES packet with or without a time.
std::vector<uint8_t> pes2(uint8_t id, const std::vector<uint8_t>& payload, int64_t pts = -1)
{
  // The third byte is the number of optional header bytes that follow, 5 for a time and 0 without
  // one. A time of 0 is still a time; only a negative one leaves it out.
  std::vector<uint8_t> header = {0x80, uint8_t(pts >= 0 ? 0x80 : 0), uint8_t(pts >= 0 ? 5 : 0)};
  if (pts >= 0) {
    const auto t = pts5(pts, 0x20);
    header.insert(header.end(), t.begin(), t.end());
  }
  // The length field counts what follows it, not the 6 bytes up to its own end. A 6-byte payload
  // with a time gives 3 + 5 + 6 = 14, in a packet of 20 bytes.
  const size_t len = header.size() + payload.size();
  std::vector<uint8_t> p = {0, 0, 1, id, uint8_t(len >> 8), uint8_t(len)};
  p.insert(p.end(), header.begin(), header.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
// An MPEG-1 packet: stuffing, buffer size, time.
std::vector<uint8_t> pes1(uint8_t id, const std::vector<uint8_t>& payload, int64_t pts)
{
  // There is no header length byte in this form, so a reader has to step over these four bytes one
  // kind at a time to find where the time begins.
  std::vector<uint8_t> header = {0xFF, 0xFF, 0x40, 0x20};
  const auto t = pts5(pts, 0x20);
  header.insert(header.end(), t.begin(), t.end());
  const size_t len = header.size() + payload.size();
  std::vector<uint8_t> p = {0, 0, 1, id, uint8_t(len >> 8), uint8_t(len)};
  p.insert(p.end(), header.begin(), header.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
// The two pack headers differ in length, 16 bytes against 12, so a reader can't step over both by
// one fixed size.
const std::vector<uint8_t> kPack2 = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0x9C, 0x43, 0xFA, 0xFF, 0xFF};
const std::vector<uint8_t> kPack1 = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0x1B, 0x91};
const std::vector<uint8_t> kSystem = {0, 0, 1, 0xBB, 0, 3, 0x80, 0x1B, 0x91};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stream with both pack kinds, a system header, padding, stray bytes and
// an unmapped stream.
std::vector<uint8_t> sampleStream()
{
  // The first video payload itself begins with a start code, so a reader must go by packet lengths
  // and not search inside payloads. The stray bytes end in two zeros right before the zeros of the
  // next pack's start code, so that code has to be found in a run of four zeros.
  return cat({kPack2, kSystem, pes2(0xE0, {0, 0, 1, 0xB3, 1, 2}, 90000), pes2(0xBE, {0xFF, 0xFF, 0xFF}),
              pes2(0xC0, {0xFF, 0xFD, 7}), {0x12, 0x34, 0, 0}, kPack1, pes1(0xE0, {9, 8, 7}, 90900),
              pes2(0xC1, {5, 5}), pes2(0xE0, {6}, 93600), {0, 0, 1, 0xB9}});
}

TEST(ProgramStreamReader, PacketsWholeOrInAnyPieces)
{
  const std::vector<uint8_t> stream = sampleStream();
  using Got = std::vector<std::tuple<unsigned, std::vector<uint8_t>, int64_t>>;
  // The padding packet yields nothing, while 0xC1 does come out: the reader passes on streams
  // nobody has mapped, and choosing among them is left to the demultiplexer. A time of -1 means
  // the packet carried none.
  const Got expected = {{0xE0, {0, 0, 1, 0xB3, 1, 2}, 90000}, {0xC0, {0xFF, 0xFD, 7}, -1},
                        {0xE0, {9, 8, 7}, 90900},             {0xC1, {5, 5}, -1},
                        {0xE0, {6}, 93600}};
  // One call with everything, then pieces that cut start codes, lengths, times and payloads at
  // many places. The result must not depend on the cuts.
  for (size_t piece : {stream.size(), size_t(1), size_t(5), size_t(13)}) {
    SCOPED_TRACE(piece);
    Got got;
    ProgramStreamReader r([&](unsigned id, const uint8_t* p, size_t n, int64_t pts) {
      // The payload is copied here, so the comparison doesn't depend on the pointer staying valid
      // after the callback.
      got.emplace_back(id, std::vector<uint8_t>(p, p + n), pts);
    });
    for (size_t at = 0; at < stream.size(); at += piece)
      r.feed(stream.data() + at, std::min(piece, stream.size() - at));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r.skipped(), 4) << "the stray bytes";
  }
}

TEST(ProgramStreamReader, DamagedLengthsAndHeadersLoseOnlyTheirPacket)
{
  // A header length past the packet's end, and a packet cut by the end of
  // the stream: the good packet between them still comes out.
  std::vector<uint8_t> bad = pes2(0xE0, {1, 2, 3}, 0);
  // Byte 8 is the header length, 5 until now. 64 reaches far beyond the 11 bytes the packet holds,
  // but the packet length is left correct, so the next packet can still be found.
  bad[8] = 0x40;
  // The last packet announces 65535 bytes and brings one, so it never becomes complete and must
  // not be reported.
  const std::vector<uint8_t> stream = cat({bad, pes2(0xC0, {4}), {0, 0, 1, 0xE0, 0xFF, 0xFF, 0x80}});
  std::vector<unsigned> ids;
  ProgramStreamReader r([&](unsigned id, const uint8_t*, size_t, int64_t) { ids.push_back(id); });
  r.feed(stream.data(), stream.size());
  EXPECT_EQ(ids, std::vector<unsigned>({0xC0}));
}

// --- the filters in a graph ----------------------------------------------------------------

TEST(InfTee, AFreeOutputIsAlwaysThereAndEveryOutputGetsEverySample)
{
  FilterGraph g;
  FilterPtr tee = make(CLSID_InfTee);
  ASSERT_TRUE(tee);
  auto src = std::make_shared<PushSource>(typeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO));
  auto a = std::make_shared<SampleSink>(), b = std::make_shared<SampleSink>();
  g.AddFilter(src, "src");
  g.AddFilter(tee, "tee");
  g.AddFilter(a, "a");
  g.AddFilter(b, "b");
  // Before the input is connected there is no output at all; the first one appears with the
  // connection.
  EXPECT_EQ(pinNames(tee.get()), std::vector<std::string>({"Input"}));
  ASSERT_EQ(g.ConnectDirect(&src->out, tee->GetPin(0), nullptr), S_OK);
  EXPECT_EQ(pinNames(tee.get()), std::vector<std::string>({"Input", "Output1"}));
  Pin* out1 = nullptr;
  // FindPin hands out a reference, which is given back by the Release at the end of the test.
  // Connecting Output1 is what makes Output2 available to the next FindPin.
  ASSERT_EQ(tee->FindPin("Output1", &out1), S_OK);
  ASSERT_EQ(g.ConnectDirect(out1, &a->in, nullptr), S_OK);
  Pin* out2 = nullptr;
  ASSERT_EQ(tee->FindPin("Output2", &out2), S_OK);
  ASSERT_EQ(g.ConnectDirect(out2, &b->in, nullptr), S_OK);
  EXPECT_EQ(pinNames(tee.get()), std::vector<std::string>({"Input", "Output1", "Output2", "Output3"}));
  MediaType mt;
  ASSERT_EQ(b->in.ConnectionMediaType(&mt), S_OK);
  // The sink accepts any major type, so the subtype seen here is the one the tee carried over from
  // its input.
  EXPECT_TRUE(mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO);
  ASSERT_TRUE(succeeded(g.Run()));
  for (uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(src->push({i, i, i}), S_OK);
  g.Stop();
  EXPECT_EQ(a->samples, b->samples);
  // Comparing the two sinks alone would also succeed if both had received nothing.
  EXPECT_EQ(a->samples.size(), 3u);
  // Without its input the outputs go too.
  g.Disconnect(&src->out);
  // The connection is taken down at both ends, one call for each pin. The references held on the
  // outputs keep the pointers valid for the check that follows.
  g.Disconnect(tee->GetPin(0));
  EXPECT_FALSE(out1->ConnectedTo() || out2->ConnectedTo());
  out1->Release();
  out2->Release();
}

TEST(AcmWrapper, PassesPcmThroughAndRefusesOtherSound)
{
  FilterGraph g;
  FilterPtr acm = make(CLSID_ACMWrapper);
  ASSERT_TRUE(acm);
  MediaType pcm = typeOf(MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
  WaveFormatEx wf;
  wf.wFormatTag = 1;
  wf.nChannels = 2;
  wf.nSamplesPerSec = 48000;
  wf.wBitsPerSample = 16;
  // Two channels of 16 bits make 4 bytes a frame, and 48000 frames a second make 192000 bytes. The
  // sample pushed below is exactly one frame.
  wf.nBlockAlign = 4;
  wf.nAvgBytesPerSec = 192000;
  pcm.setFormat(FORMAT_WaveFormatEx, wf);
  auto mpegAudio = std::make_shared<PushSource>(typeOf(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Audio));
  auto src = std::make_shared<PushSource>(pcm);
  auto sink = std::make_shared<SampleSink>();
  for (auto [f, n] : {std::pair<FilterPtr, const char*>{src, "src"}, {mpegAudio, "mp"}, {acm, "acm"}, {sink, "sink"}})
    g.AddFilter(f, n);
  // The refused attempt must leave the input pin free, since the next line connects the PCM source
  // to the same pin.
  EXPECT_TRUE(failed(g.ConnectDirect(&mpegAudio->out, acm->GetPin(0), nullptr)));
  ASSERT_EQ(g.ConnectDirect(&src->out, acm->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(g.ConnectDirect(acm->GetPin(1), &sink->in, nullptr), S_OK);
  MediaType mt;
  sink->in.ConnectionMediaType(&mt);
  EXPECT_EQ(mt.format, pcm.format);
  ASSERT_TRUE(succeeded(g.Run()));
  EXPECT_EQ(src->push({1, 2, 3, 4}), S_OK);
  g.Stop();
  EXPECT_EQ(sink->samples, std::vector<std::vector<uint8_t>>({{1, 2, 3, 4}}));
}

TEST(Mpeg2Demultiplexer, OutputPinsGetThePayloadsOfTheirStreams)
{
  FilterGraph g;
  FilterPtr demux = make(CLSID_MPEG2Demultiplexer);
  ASSERT_TRUE(demux);
  IMpeg2Demultiplexer* control = nullptr;
  ASSERT_EQ(demux->QueryInterface(IID_IMpeg2Demultiplexer, reinterpret_cast<void**>(&control)), S_OK);
  const MediaType video = typeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO);
  const MediaType audio = typeOf(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Audio);
  Pin *v = nullptr, *a = nullptr, *again = nullptr;
  ASSERT_EQ(control->CreateOutputPin(&video, "Video", &v), S_OK);
  ASSERT_EQ(control->CreateOutputPin(&audio, "Audio", &a), S_OK);
  // A name already used, a missing type and an empty name are each refused, and the list of pins
  // below shows that none of them left a pin behind.
  EXPECT_EQ(control->CreateOutputPin(&audio, "Audio", &again), E_INVALIDARG);
  EXPECT_EQ(control->CreateOutputPin(nullptr, "Other", &again), E_INVALIDARG);
  EXPECT_EQ(control->CreateOutputPin(&audio, "", &again), E_INVALIDARG);
  EXPECT_EQ(pinNames(demux.get()), std::vector<std::string>({"MPEG-2 Stream", "Video", "Audio"}));
  for (auto [pin, id] : {std::pair<Pin*, unsigned long>{v, 0xE0}, {a, 0xC0}}) {
    IMPEG2StreamIdMap* map = nullptr;
    ASSERT_EQ(pin->QueryInterface(IID_IMPEG2StreamIdMap, reinterpret_cast<void**>(&map)), S_OK);
    EXPECT_EQ(map->MapStreamId(id, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0, 0), S_OK);
    // Mapping the same stream to the pin a second time is an error, not a silent success.
    EXPECT_EQ(map->MapStreamId(id, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0, 0), E_INVALIDARG);
    EXPECT_EQ(map->MapStreamId(0x20, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0, 0), E_INVALIDARG);
    map->Release();
  }
  auto wrong = std::make_shared<PushSource>(typeOf(MEDIATYPE_Stream, MEDIASUBTYPE_Avi));
  auto src = std::make_shared<PushSource>(typeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM));
  auto vs = std::make_shared<SampleSink>(), as = std::make_shared<SampleSink>();
  for (auto [f, n] : {std::pair<FilterPtr, const char*>{src, "src"}, {wrong, "avi"}, {demux, "demux"}, {vs, "v"}, {as, "a"}})
    g.AddFilter(f, n);
  EXPECT_TRUE(failed(g.ConnectDirect(&wrong->out, demux->GetPin(0), nullptr)));
  ASSERT_EQ(g.ConnectDirect(&src->out, demux->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(g.ConnectDirect(v, &vs->in, nullptr), S_OK);
  ASSERT_EQ(g.ConnectDirect(a, &as->in, nullptr), S_OK);
  // The pin is connected by now, so its type can no longer be changed, even though the graph isn't
  // running yet.
  EXPECT_EQ(control->SetOutputPinMediaType("Video", &audio), VFW_E_WRONG_STATE);
  EXPECT_EQ(control->SetOutputPinMediaType("None", &audio), VFW_E_NOT_FOUND);
  ASSERT_TRUE(succeeded(g.Run()));
  const std::vector<uint8_t> stream = sampleStream();
  // Pieces of 7 bytes don't line up with the packets, yet each sample at the sinks must be one
  // whole payload.
  for (size_t at = 0; at < stream.size(); at += 7)
    src->push(std::vector<uint8_t>(stream.begin() + long(at), stream.begin() + long(std::min(at + 7, stream.size()))));
  g.Stop();
  EXPECT_EQ(vs->samples, std::vector<std::vector<uint8_t>>({{0, 0, 1, 0xB3, 1, 2}, {9, 8, 7}, {6}}));
  // Times from the first one, in 100 ns.
  EXPECT_EQ(vs->times, std::vector<int64_t>({0, 100000, 400000}));
  // The payload of 0xC1 is missing because only 0xC0 was mapped to the audio pin.
  EXPECT_EQ(as->samples, std::vector<std::vector<uint8_t>>({{0xFF, 0xFD, 7}}));
  v->Release();
  a->Release();
  control->Release();
}

// --- device I/O and the simulated Heron driver ---------------------------------------------------

TEST(DeviceIo, TheHeronDriverIsThereOnlyWhileOffered)
{
  std::string path;
  // Starts from a known state, as the offer is a setting shared by the whole process.
  OfferSimulatedDevices(false);
  EXPECT_FALSE(AddSimulatedHeron());
  EXPECT_FALSE(dio::InterfacePath(kHeronInterfaceClass, 0, &path));
  OfferSimulatedDevices(true);
  auto heron = AddSimulatedHeron();
  ASSERT_TRUE(heron);
  EXPECT_EQ(AddSimulatedHeron(), heron);
  ASSERT_TRUE(dio::InterfacePath(kHeronInterfaceClass, 0, &path));
  EXPECT_FALSE(dio::InterfacePath(kHeronInterfaceClass, 1, &path)) << "one member";
  EXPECT_FALSE(dio::InterfacePath("{00000000-0000-0000-0000-000000000000}", 0, &path));
  EXPECT_EQ(dio::Open("\\\\?\\other"), dio::kInvalidHandle);
  const dio::Handle h = dio::Open(path);
  ASSERT_NE(h, dio::kInvalidHandle);
  EXPECT_TRUE(heron->driverOpen());

  // Stored and answered, buffers of the wrong size refused, every exchange recorded.
  uint32_t gain = 0;
  const uint32_t newGain = 21;
  EXPECT_TRUE(dio::Control(h, heron::kSetAudioGain, &newGain, 4, nullptr, 0));
  EXPECT_TRUE(dio::Control(h, heron::kGetAudioGain, nullptr, 0, &gain, 4));
  EXPECT_EQ(gain, 21u);
  uint8_t small[4];
  // The encoder block is 48 bytes, as read through the filter further down, so a 4-byte buffer is
  // refused.
  EXPECT_FALSE(dio::Control(h, heron::kGetEncoder, nullptr, 0, small, 4));
  EXPECT_FALSE(dio::Control(h, 0x222000, nullptr, 0, small, 4)) << "an unknown code";
  // The same request succeeded above, so the failure that follows comes from this call alone.
  heron->failControl(heron::kGetAudioGain);
  EXPECT_FALSE(dio::Control(h, heron::kGetAudioGain, nullptr, 0, &gain, 4));
  const auto xs = heron->exchanges();
  // Refused and failed requests count too: one set, two gets of the gain, the short buffer and the
  // unknown code.
  ASSERT_EQ(xs.size(), 5u);
  EXPECT_TRUE(xs[0].ok && xs[1].ok && !xs[2].ok && !xs[3].ok && !xs[4].ok);
  EXPECT_EQ(xs[2].outSize, 4u);

  // The filter classes come and go with the device.
  FilterPtr capture = make(CLSID_HeronCapture);
  ASSERT_TRUE(capture);
  IHeronEncoderInfo* info = nullptr;
  ASSERT_EQ(capture->QueryInterface(IID_IHeronEncoderInfo, reinterpret_cast<void**>(&info)), S_OK);
  uint8_t block[48];
  EXPECT_EQ(info->GetEncoderBlock(block), S_OK);
  const auto stored = heron->encoderBlock();
  EXPECT_EQ(std::memcmp(block, stored.data(), 48), 0);
  info->Release();
  // The handle is deliberately still open here, to show that requests on it fail once the driver
  // is gone while closing it still works, exactly once.
  RemoveSimulatedHeron();
  EXPECT_FALSE(make(CLSID_HeronCapture));
  EXPECT_FALSE(dio::Control(h, heron::kGetAudioGain, nullptr, 0, &gain, 4)) << "the driver is gone";
  EXPECT_TRUE(dio::Close(h));
  EXPECT_FALSE(dio::Close(h));
  EXPECT_EQ(dio::OpenHandles(), 0);
  // Withdraws the offer so that later tests in the same process don't find the simulated device.
  OfferSimulatedDevices(false);
}

} // namespace
