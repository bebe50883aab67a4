// The simulated PKR200 board as the layer offers it: listed only while the
// simulated devices are offered; its filter's pins and interfaces; the
// crossbar that the builder finds upstream of the capture pin; and the
// property sets that store what is set and answer it.
#include "klcapture.h"
#include "klpkr200.h"
#include "layertest.h"

using namespace lt;

namespace {

// Registers a simulated board, binds its filter by display name and compares what the filter's
// interfaces answer with what the board object recorded. The fixture shares ownership of the
// board, so a test can read that state directly while it works through the interfaces. Pointers
// from as carry no count of their own and are good only while the FilterPtr lives; the pointer
// that FindInterface returns is counted and released by hand.
class Pkr200Board : public SimulatedDevicesTest {
protected:
  FilterPtr bindBoard(const SimulatedPkr200::Options& o = {})
  {
    // The device has to be registered before BindMoniker can find its name. A failed bind is only
    // recorded here, so callers assert on the returned filter.
    board = std::make_shared<SimulatedPkr200>(o);
    AddSimulatedDevice(board->device());
    FilterPtr f;
    EXPECT_EQ(BindMoniker(o.displayName, &f), S_OK);
    return f;
  }
  std::shared_ptr<SimulatedPkr200> board;
};

template <class T> T* as(Filter* f, const Guid& iid)
{
  void* p = nullptr;
  if (f->QueryInterface(iid, &p) != S_OK) return nullptr;
  // The cast goes through T because the void pointer holds a T address, and the Unknown base of a
  // filter with several interfaces may lie elsewhere.
  static_cast<Unknown*>(static_cast<T*>(p))->Release(); // the filter holds it
  return static_cast<T*>(p);
}

} // namespace

TEST_F(Pkr200Board, OfferedOnlyWithTheSimulatedDevicesAndItsCrossbarFoundUpstream)
{
  struct Row {
    bool crossbar, procAmp;
  };
  for (const Row& r : {Row{true, true}, Row{false, false}}) {
    SCOPED_TRACE(testing::Message() << "crossbar " << r.crossbar << " proc amp " << r.procAmp);
    // Both rows keep the default display name, so the first row's board must go before the second
    // is registered.
    ClearSimulatedDevices();
    SimulatedPkr200::Options o;
    o.crossbar = r.crossbar;
    o.procAmp = r.procAmp;
    FilterPtr f = bindBoard(o);
    ASSERT_TRUE(f);
    // Pins 0 and 1 are the same in both rows; the crossbar adds a third.
    EXPECT_EQ(f->GetPinCount(), r.crossbar ? 3 : 2);
    EXPECT_EQ(f->GetPin(0)->Category(), PIN_CATEGORY_CAPTURE);
    EXPECT_EQ(f->GetPin(1)->QueryDirection(), PinDirection::Input);
    EXPECT_FALSE(f->GetPin(1)->ConnectedTo()) << "the playback input is free";
    EXPECT_EQ(as<IAMVideoProcAmp>(f.get(), IID_IAMVideoProcAmp) != nullptr, r.procAmp);
    EXPECT_TRUE(as<IKsPropertySet>(f.get(), IID_IKsPropertySet));
    EXPECT_TRUE(as<IAMAnalogVideoDecoder>(f.get(), IID_IAMAnalogVideoDecoder));
    EXPECT_FALSE(as<IAMCrossbar>(f.get(), IID_IAMCrossbar)) << "the crossbar is a filter of its own";

    CaptureGraphBuilder b;
    void* p = nullptr;
    const HRESULT hr = b.FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Stream, f.get(), IID_IAMCrossbar, &p);
    EXPECT_EQ(hr, r.crossbar ? S_OK : E_NOINTERFACE);
    if (p) {
      auto* x = static_cast<IAMCrossbar*>(p);
      long outputs = 0, inputs = 0, type = 0, related = 0;
      x->get_PinCounts(&outputs, &inputs);
      // Outputs come first: one output and two inputs.
      EXPECT_EQ(std::vector<long>({outputs, inputs}), std::vector<long>({1, 2}));
      x->get_CrossbarPinInfo(true, 1, &related, &type);
      EXPECT_EQ(type, PhysConn_Video_SVideo);
      EXPECT_EQ(x->Route(0, 1), S_OK);
      // The inputs are 0 and 1, so 2 is the first index past them. The refusal leaves the route at
      // input 1.
      EXPECT_EQ(x->Route(0, 2), E_INVALIDARG);
      EXPECT_EQ(board->routedInput(), 1);
      // Still answers once the board's filter is gone.
      f.reset();
      // Starting at -1 tells an answer from a variable left untouched.
      long routed = -1;
      EXPECT_EQ(x->get_IsRoutedTo(0, &routed), S_OK);
      EXPECT_EQ(routed, 1);
      x->Release();
    }
  }
  OfferSimulatedDevices(false);
  FilterPtr none;
  EXPECT_NE(BindMoniker("@device:sim:pkr200-1", &none), S_OK);
  EXPECT_FALSE(none);
}

TEST_F(Pkr200Board, PropertySetsStoreWhatIsSetAndAnswerIt)
{
  FilterPtr f = bindBoard();
  auto* ks = as<IKsPropertySet>(f.get(), IID_IKsPropertySet);
  ASSERT_TRUE(ks);
  struct Row {
    uint32_t id, bytes;
  };
  for (const Row& r : {Row{kPkr200EncoderProperty, kPkr200EncoderBytes}, Row{kPkr200AudioProperty, kPkr200AudioBytes}}) {
    SCOPED_TRACE(r.id);
    std::vector<uint8_t> set(r.bytes);
    // The bytes differ between neighbours and between the two properties: id 1 gives 1, 8, 15, 22,
    // the word checked below.
    for (size_t i = 0; i < set.size(); ++i) set[i] = uint8_t(i * 7 + r.id);
    EXPECT_EQ(ks->Set(KSPROPSETID_Pkr200Encoder, r.id, set.data(), r.bytes, set.data(), r.bytes), S_OK);
    std::vector<uint8_t> got(r.bytes);
    uint32_t returned = 0;
    EXPECT_EQ(ks->Get(KSPROPSETID_Pkr200Encoder, r.id, got.data(), r.bytes, got.data(), r.bytes, &returned), S_OK);
    EXPECT_EQ(got, set);
    EXPECT_EQ(returned, r.bytes);
    // Too short a buffer is refused and changes nothing.
    std::vector<uint8_t> shorter(r.bytes - 4, 0xEE);
    // Any byte stored from this block would show as 0xEE in the read that follows.
    EXPECT_EQ(ks->Set(KSPROPSETID_Pkr200Encoder, r.id, shorter.data(), r.bytes - 4, shorter.data(), r.bytes - 4), E_INVALIDARG);
    EXPECT_EQ(ks->Get(KSPROPSETID_Pkr200Encoder, r.id, got.data(), r.bytes, got.data(), r.bytes, &returned), S_OK);
    EXPECT_EQ(got, set);
  }
  // The board reads its words little-endian.
  EXPECT_EQ(board->encoderBlock()[0], 1u | 8u << 8 | 15u << 16 | 22u << 24);
  uint8_t block[48] = {};
  uint32_t returned = 0;
  // An unknown id in the known set and an unknown set both answer E_NOTIMPL, unlike a wrong size,
  // which is E_INVALIDARG.
  EXPECT_EQ(ks->Get(KSPROPSETID_Pkr200Encoder, 2, block, 48, block, 48, &returned), E_NOTIMPL);
  EXPECT_EQ(ks->Get(GUID_NULL, 1, block, 48, block, 48, &returned), E_NOTIMPL);
  // The picture controls as a property set: word 6, within the range.
  board->setProcAmp(0, {0, 100, 10});
  uint8_t proc[kProcAmpBlockBytes] = {};
  int32_t value = 60;
  // Word 6 of four-byte words starts at byte 24. The value 60 lies within 0 to 100; 101 below is
  // one too many and must leave 60 in place.
  std::memcpy(proc + 24, &value, 4);
  EXPECT_EQ(ks->Set(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, proc, sizeof proc, proc, sizeof proc), S_OK);
  value = 101;
  std::memcpy(proc + 24, &value, 4);
  EXPECT_EQ(ks->Set(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, proc, sizeof proc, proc, sizeof proc), E_INVALIDARG);
  EXPECT_EQ(board->procAmp(0).value, 60);
  // The analog decoder takes NTSC M and PAL B only.
  auto* decoder = as<IAMAnalogVideoDecoder>(f.get(), IID_IAMAnalogVideoDecoder);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->put_TVFormat(AnalogVideo_PAL_B), S_OK);
  EXPECT_EQ(decoder->put_TVFormat(0x20), E_INVALIDARG);
  EXPECT_EQ(board->tvFormat(), AnalogVideo_PAL_B);
}
