// Settings records that come from outside the encoder filters: a stored
// record with a field outside what the filter's setters and pages can put
// there is refused as damaged and changes nothing, and the video pages hold
// any record they are handed to what their lists offer.
#include "pictpress.h"
#include "tonepress.h"
#include "videopages.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using namespace enctest;

namespace {

const Guid kYUY2 = fourccGuid(fourcc("YUY2"));
// Offsets in a Field count from here, so the GOP length at offset 12 is byte 36 of the saved
// stream.
constexpr size_t kVersionField = 24;

// The check in here is an EXPECT because an ASSERT cannot be used in a function that returns a
// value; after a failed save the caller gets whatever bytes were written.
std::vector<uint8_t> saved(const FilterPtr& filter)
{
  Ref<IPersistStream> persist(filter.get(), IID_IPersistStream);
  MemoryStream stream;
  EXPECT_EQ(persist->Save(&stream, true), S_OK);
  return stream.bytes();
}

// The result is handed back unchecked, since callers compare it with both success and refusal.
HRESULT load(const FilterPtr& filter, const std::vector<uint8_t>& bytes)
{
  Ref<IPersistStream> persist(filter.get(), IID_IPersistStream);
  MemoryStream stream(bytes);
  return persist->Load(&stream);
}

// A field of a stored record: a 32-bit number, or a float64 where real is set.
struct Field {
  const char* what;
  int offset;
  // A double holds any 32-bit integer exactly, so one table can list both kinds of field. Values
  // that are not finite need real set, because put would otherwise cast them to int32_t, which is
  // undefined.
  double value;
  bool real;
  // Whether Load is expected to take a record with this value in it.
  bool loads;
};

// Overwrites 4 or 8 bytes in place and leaves the rest of the stream as saved. Offsets such as 821
// and 849 are not aligned, hence the memcpy. There is no bounds check: the stream must reach past
// kVersionField plus the offset and the width of the value.
void put(std::vector<uint8_t>& bytes, const Field& f)
{
  uint8_t* at = bytes.data() + kVersionField + size_t(f.offset);
  if (f.real) {
    std::memcpy(at, &f.value, 8);
  } else {
    const int32_t v = int32_t(f.value);
    std::memcpy(at, &v, 4);
  }
}

// Reads the live settings through the interface rather than by saving, so a comparison before and
// after a load does not depend on the persistence code under test.
std::vector<uint8_t> videoSettings(const FilterPtr& filter)
{
  std::vector<uint8_t> r(kVideoSettingsSize);
  Ref<IMpegVideoEncoderSettings>(filter.get(), IID_IMpegVideoEncoderSettings)->GetSettings(r.data());
  return r;
}

// These two count from the start of a bare settings record, without the kVersionField bytes that
// put adds.
void putInt(std::vector<uint8_t>& r, int offset, int32_t v) { std::memcpy(r.data() + offset, &v, 4); }
void putDouble(std::vector<uint8_t>& r, int offset, double v) { std::memcpy(r.data() + offset, &v, 8); }

} // namespace

// Each row changes a single field of a record the filter saved itself, so a refusal can come from
// that field alone. A refused load is then checked twice: by its error code and by the settings,
// which must equal those read before it.
TEST(SettingsRanges, AVideoRecordOutsideWhatThePagesSetIsRefusedAndChangesNothing)
{
  FilterPtr saver = makePictpress();
  ASSERT_TRUE(saver) << "bin/filters/pictpress.so";
  const std::vector<uint8_t> good = saved(saver);
  // The offsets below are plain numbers tied to this layout; a stream of another size means the
  // table has to be gone through again.
  ASSERT_EQ(good.size(), 913u);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Several limits are tried from both sides: a GOP length of 32 loads and 33 does not, a closed
  // GOP interval of 32767 loads and 32768 does not.
  const Field fields[] = {
      {"anchor distance 268435456", 16, 268435456, false, false},
      {"anchor distance 0", 16, 0, false, false},
      {"anchor distance 8", 16, 8, false, true},
      {"GOP length 33", 12, 33, false, false},
      {"GOP length 32", 12, 32, false, true},
      {"GOP length -1", 12, -1, false, false},
      {"type 5", 0, 5, false, false},
      {"type -1", 0, -1, false, false},
      {"standard 0", 392, 0, false, false},
      {"closed GOP interval -1", 28, -1, false, false},
      {"closed GOP interval 32768", 28, 32768, false, false},
      {"closed GOP interval 32767", 28, 32767, false, true},
      {"deinterlacing 3", 32, 3, false, false},
      {"aspect code 0", 48, 0, false, false},
      {"aspect code 15", 48, 15, false, false},
      {"aspect code 14 of an MPEG-1 type kept by a type set on its own", 48, 14, false, true},
      {"frame-rate code 9", 52, 9, false, false},
      {"noise sensitivity 32", 849, 32, false, false},
      {"field word 2", 508, 2, false, false},
      {"width limit 16385", 869, 16385, false, false},
      {"encoded height -2", 412, -2, false, false},
      {"bit rate not a number", 64, nan, true, false},
      {"maximum bit rate infinite", 72, inf, true, false},
      {"average bit rate 191999", 821, 191999, true, false},
      {"bit rate 14000000 of the MPEG-2 types kept by a type set on its own", 64, 14000000, true, true},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.what);
    std::vector<uint8_t> bytes = good;
    put(bytes, f);
    // A new filter for each row, so nothing an earlier row loaded can be taken for the effect of
    // this one.
    FilterPtr other = makePictpress();
    const std::vector<uint8_t> before = videoSettings(other);
    EXPECT_EQ(load(other, bytes), f.loads ? S_OK : VFW_E_INVALID_FILE_FORMAT);
    const std::vector<uint8_t> after = videoSettings(other);
    // When the load succeeds the settings must match the stream byte for byte from kVersionField
    // on. The comparison runs for the length of the settings record, so what the stream holds
    // after it is not covered here.
    if (f.loads)
      EXPECT_TRUE(std::equal(after.begin(), after.end(), bytes.begin() + kVersionField));
    else
      EXPECT_EQ(after, before);
  }

  // An effort above this machine's maximum performance level is held to it,
  // as the setter holds it.
  std::vector<uint8_t> bytes = good;
  // This field lies behind the settings record, where GetSettings does not reach, so the outcome
  // is read through GetPerformance: 5000 goes in and 1000 comes back as the second value.
  put(bytes, {"effort", int(kVideoSettingsSize) + 4, 5000, false, true});
  FilterPtr other = makePictpress();
  ASSERT_EQ(load(other, bytes), S_OK);
  uint32_t a = 0, b = 0, c = 0;
  Ref<IMpegVideoEncoderSettings>(other.get(), IID_IMpegVideoEncoderSettings)->GetPerformance(&a, &b, &c);
  EXPECT_EQ(b, 1000u);
}

// Runs the same table over two base records, one of zeros and one of default settings, so the
// limits are shown not to depend on what the other fields hold.
TEST(SettingsRanges, AnAudioRecordOutsideWhatTheSettersSetIsRefusedAndChangesNothing)
{
  FilterPtr saver = makeTonepress();
  ASSERT_TRUE(saver) << "bin/filters/tonepress.so";
  // Saved before any input connected: a record of zeros loads.
  const std::vector<uint8_t> zeros = saved(saver);
  ASSERT_EQ(zeros.size(), 64u);
  // The entries at kAudioSettingsSize go to the word right after the settings record, the mask of
  // allowed frequencies. Bits 0 to 2 together make 7, which loads; 8 is bit 3 alone, which does
  // not.
  const Field fields[] = {
      {"mode 4", 0, 4, false, false},
      {"mode -1", 0, -1, false, false},
      {"mode 3", 0, 3, false, true},
      {"layer 3", 4, 3, false, false},
      {"layer 1", 4, 1, false, true},
      {"bit-rate index 15", 12, 15, false, false},
      {"bit-rate index -1", 12, -1, false, false},
      {"bit-rate index 14", 12, 14, false, true},
      {"frequency bit 3", kAudioSettingsSize, 8, false, false},
      {"frequency bits 0 to 2", kAudioSettingsSize, 7, false, true},
  };
  // Changes the saver only after the zero record has been taken from it, so the order of these
  // steps matters.
  Ref<IMpegAudioEncoderSettings>(saver.get(), IID_IMpegAudioEncoderSettings)->ResetSettings(2);
  const std::vector<uint8_t> defaults = saved(saver);
  for (const std::vector<uint8_t>* good : {&zeros, &defaults})
    for (const Field& f : fields) {
      SCOPED_TRACE(f.what);
      std::vector<uint8_t> bytes = *good;
      put(bytes, f);
      FilterPtr other = makeTonepress();
      Ref<IMpegAudioEncoderSettings> s(other.get(), IID_IMpegAudioEncoderSettings);
      Ref<IMpegAudioEncoderParams> p(other.get(), IID_IMpegAudioEncoderParams);
      std::vector<uint8_t> before(kAudioSettingsSize), after(kAudioSettingsSize);
      s->GetSettings(before.data());
      EXPECT_EQ(load(other, bytes), f.loads ? S_OK : VFW_E_INVALID_FILE_FORMAT);
      s->GetSettings(after.data());
      // Starts at 0, which is not the expected 7, so a GetParam that wrote nothing would show up
      // as a failure below.
      int32_t frequencies = 0;
      p->GetParam(kAudioParamFrequencies, &frequencies);
      if (f.loads) {
        EXPECT_TRUE(std::equal(after.begin(), after.end(), bytes.begin() + kVersionField));
      } else {
        EXPECT_EQ(after, before);
        // 7 is the value of a new filter. The mask is not part of GetSettings, so it needs a check
        // of its own to show that a refused load left it alone.
        EXPECT_EQ(frequencies, 7);
      }
    }
}

// Whatever a record holds (handed over through the settings interface, which
// takes any bytes), the advanced page's lists, selection and structure text
// stay within what it offers, and the general page shows numbers.
TEST(SettingsRanges, ThePagesHoldAnyRecordToWhatTheyOffer)
{
  FilterGraph graph;
  FilterPtr encoder = makePictpress();
  ASSERT_TRUE(encoder);
  auto source = std::make_shared<PushSource>(videoType(kYUY2, 720, 576, 16, 0, 400000, 0));
  graph.AddFilter(encoder, "encoder");
  graph.AddFilter(source, "source");
  // The type expected below follows from the connected 720x576 input, so the defaults are read
  // after connecting.
  ASSERT_EQ(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr), S_OK);
  Ref<IMpegVideoEncoderSettings> settings(encoder.get(), IID_IMpegVideoEncoderSettings);
  const std::vector<uint8_t> defaults = videoSettings(encoder);
  ASSERT_EQ(intAt(defaults.data(), 0), 4) << "DVD, whose profile offers B frames";

  // m goes to offset 16, the anchor distance, and n to offset 12, the GOP length; the want fields
  // are what the page must show for them.
  struct Gop {
    int32_t m, n;
    int32_t wantM, wantN;
    const char* structure;
  };
  const Gop gops[] = {
      {268435456, 16, 8, 16, "BBBBBBBIBBBBBBBP ..."},
      {268435456, 268435456, 8, 16, "BBBBBBBIBBBBBBBP ..."},
      {1, 268435456, 1, 32, "IPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP ..."},
      {3, 2147483646, 3, 15, "BBIBBPBBPBBPBBP ..."},
      {-5, 12, 1, 12, "IPPPPPPPPPPP ..."},
      {INT_MIN, INT_MIN, 1, 1, "IIIIIIIIIIIIIII ..."},
  };
  for (const Gop& g : gops) {
    SCOPED_TRACE(std::to_string(g.m) + " " + std::to_string(g.n));
    std::vector<uint8_t> r = defaults;
    putInt(r, 16, g.m);
    putInt(r, 12, g.n);
    ASSERT_EQ(settings->SetSettings(r.data()), S_OK);
    // A new page model for each record, so no selection is carried over from the row before.
    AdvancedPageModel page;
    ASSERT_EQ(page.connect(encoder.get()), S_OK);
    page.activate();
    EXPECT_EQ(page.intAt(16), g.wantM);
    EXPECT_EQ(page.intAt(12), g.wantN);
    EXPECT_EQ(page.structure(), g.structure);
    EXPECT_EQ(page.anchorItems().size(), 8u);
    // Item 0 stands for distance 1, so a distance of 8 selects item 7, the last of the eight.
    EXPECT_EQ(page.anchorItem(), g.wantM - 1);
    EXPECT_LE(page.gopItems().size(), 32u);
    // Must stop the row on failure, since the next line indexes with it. A negative item turns
    // into a huge size_t and fails here as well.
    ASSERT_LT(size_t(page.gopItem()), page.gopItems().size());
    EXPECT_EQ(page.gopItems()[size_t(page.gopItem())], std::to_string(g.wantN));
  }
  // Called directly, with no page to limit the numbers first. The text still ends after 32
  // letters, four groups of eight.
  EXPECT_EQ(AdvancedPageModel::structureOf(INT_MAX, INT_MAX), "BBBBBBBIBBBBBBBPBBBBBBBPBBBBBBBP ...");

  // Rates that are no numbers show as the type's minimum.
  std::vector<uint8_t> r = defaults;
  // The offsets are those of the loading test above: 64 the bit rate, 72 the maximum, 821 the
  // average and 32 the deinterlacing.
  putDouble(r, 64, std::numeric_limits<double>::quiet_NaN());
  putDouble(r, 72, std::numeric_limits<double>::infinity());
  putDouble(r, 821, -std::numeric_limits<double>::infinity());
  putInt(r, 32, -3);
  ASSERT_EQ(settings->SetSettings(r.data()), S_OK);
  GeneralPageModel general;
  ASSERT_EQ(general.connect(encoder.get()), S_OK);
  general.activate();
  // The text counts in thousands: 192 stands for 192000, and the loading test refuses an average
  // of 191999, one below it.
  EXPECT_EQ(general.rateText(), "192");
  EXPECT_EQ(general.maxText(), "192");
  // Read once more in constant mode, because the bit rate and the average are separate fields and
  // both hold no number here.
  general.setConstant(true);
  EXPECT_EQ(general.rateText(), "192");
  AdvancedPageModel advanced;
  ASSERT_EQ(advanced.connect(encoder.get()), S_OK);
  advanced.activate();
  // The deinterlacing of -3 written above has no list item, so the first one is selected.
  EXPECT_EQ(advanced.deinterlaceItem(), 0);
}
