// The host service table: every slot at its position, the base and hook sets,
// slot 47 empty, and a table that preparing records never writes.
#include "core/klpicture.h"
#include "render/klrender.h"
#include "core/klinstance.h"
#include "host/klloader.h"
#include "host/klservices.h"
#include "host/klsvc_context.h"
#include "host/klsvc_controls.h"
#include "host/klsvc_geo.h"
#include "host/klsvc_picsound.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Reads the table as a flat array of 8-byte pointers, so each field must be one 8-byte pointer
// with no padding. The memcpy reads a field without naming it or casting to its type. The index
// isn't checked; callers must keep it between 0 and KL_SERVICE_SLOTS - 1.
void* slotAt(const KLHostServices& t, int i)
{
  void* p;
  std::memcpy(&p, reinterpret_cast<const char*>(&t) + size_t(i) * 8, sizeof p);
  return p;
}

// Turns function pointers of any signature into void*, so that one list can hold them all and
// compare them with what slotAt returns.
template <typename F> void* fn(F* f) { return reinterpret_cast<void*>(f); }

struct Expected {
  int slot;
  void* function;
};

// The slots a preparation alone provides, by position, with the routine each
// must hold; written from the slot table, not from the code that fills it.
const std::vector<Expected>& baseSet()
{
  using namespace klsvc;
  // Slots 26 and 32 hold the same routine. The positions skipped here (41, 48 to 54, 60, 61, 63,
  // 70 to 77, 80 and 81) belong to the hook's list, and 47 is in neither.
  static const std::vector<Expected> v = {
      {0, fn(klsvc::KLMalloc)},         {1, fn(klsvc::KLFree)},
      {2, fn(klsvc::KLSetLocalError)},  {3, fn(KLGetLocalErrorBase)},
      {4, fn(klsvc::KLPicNew)},         {5, fn(klsvc::KLPicNew64)},
      {6, fn(::KLPicDestroy)},          {7, fn(klsvc::KLPicCopy)},
      {8, fn(klsvc::KLPicScale)},       {9, fn(klsvc::KLPicScaleAlt)},
      {10, fn(klsvc::KLPicScaleInto)},  {11, fn(klsvc::KLPicScaleToRect)},
      {12, fn(klsvc::KLPicToRGB24)},    {13, fn(klsvc::KLPicWeave)},
      {14, fn(klsvc::KLPicLineDouble)}, {15, fn(klsvc::KLPicLineDoubleCopy)},
      {16, fn(klsvc::KLSoundNew)},      {17, fn(klsvc::KLSoundFree)},
      {18, fn(klsvc::KLSoundCopy)},     {19, fn(klsvc::KLSoundResample)},
      {20, fn(klsvc::KLSoundSetChannels)}, {21, fn(klsvc::KLSoundPut)},
      {22, fn(klsvc::KLSoundFromPCM)},  {23, fn(klsvc::KLSoundToPCM)},
      {24, fn(klsvc::KLExecScript)},    {25, fn(klsvc::KLExecScriptIn)},
      {26, fn(klsvc::KLParamGetGeo)},   {27, fn(klsvc::KLParamGetFloat)},
      {28, fn(klsvc::KLParamSetFloat)}, {29, fn(klsvc::KLParamSetKeyTCB)},
      {30, fn(klsvc::KLParamGetColor)}, {31, fn(klsvc::KLParamSetColor)},
      {32, fn(klsvc::KLParamGetGeo)},   {33, fn(klsvc::KLParamSetInput)},
      {34, fn(klsvc::KLParamGetLong)},  {35, fn(klsvc::KLParamSetLong)},
      {36, fn(klsvc::KLParamGetText)},  {37, fn(klsvc::KLParamSetText)},
      {38, fn(klsvc::KLParamGetMedia)}, {39, fn(klsvc::KLParamSetMedia)},
      {40, fn(klsvc::KLDatasetItemAdd)}, {42, fn(klsvc::KLDatasetCount)},
      {43, fn(klsvc::KLDatasetItemType)}, {44, fn(klsvc::KLParamGetBuffer)},
      {45, fn(klsvc::KLParamSetBuffer)}, {46, fn(KLParamInputAddBase)},
      {55, fn(klsvc::KLGeoRenderMask)}, {56, fn(klsvc::KLNotImplemented)},
      {57, fn(klsvc::KLPreviousTrack)}, {58, fn(klsvc::KLMediaNew)},
      {59, fn(klsvc::KLMediaFree)},     {62, fn(klsvc::KLMediaProp)},
      {64, fn(klsvc::KLInputFormatProp)}, {65, fn(klsvc::KLOutputFormatProp)},
      {66, fn(klsvc::KLGeoBounds)},     {67, fn(klsvc::GeoGetCurves)},
      {68, fn(klsvc::KLGeoChildren)},   {69, fn(klsvc::KLGeoPointQuery)},
      {78, fn(klsvc::KLUserDataSet)},   {79, fn(klsvc::KLUserDataGet)},
      {82, fn(klsvc::KLPicDeinterlace)}, {83, fn(klsvc::KLPixelsScale)},
  };
  return v;
}

// The hook's slots.
const std::vector<Expected>& hookSet()
{
  // Slots 3, 6, 46 and 57 are in the base list too. The first three name another routine there,
  // while 57 names the same one.
  static const std::vector<Expected> v = {
      {3, fn(klsvc::KLGetLocalError)},  {6, fn(klsvc::KLPicFree)},
      {41, fn(klsvc::KLDatasetClear)},  {46, fn(klsvc::KLParamInputAdd)},
      {48, fn(klsvc::KLInputsRemoveSelected)}, {49, fn(klsvc::KLControlEnable)},
      {50, fn(klsvc::KLControlShow)},   {51, fn(klsvc::KLControlRefresh)},
      {52, fn(klsvc::KLControlRebuild)}, {53, fn(klsvc::KLControlAddItem)},
      {54, fn(klsvc::KLRichTextRender)}, {57, fn(klsvc::KLPreviousTrack)},
      {60, fn(klsvc::KLMediaChoose)},   {61, fn(klsvc::KLMediaChooseEx)},
      {63, fn(klsvc::KLSaveFileDialog)}, {70, fn(::KLRenderAborted)},
      {71, fn(::KLRenderPic)},          {72, fn(::KLRenderPicDepth)},
      {73, fn(::KLRenderSound)},        {74, fn(::KLRenderPicFree)},
      {75, fn(klsvc::KLGetWindowHandle)}, {76, fn(::KLRequestKeepGet)},
      {77, fn(::KLRequestKeepSet)},     {80, fn(klsvc::KLGetFolder)},
      {81, fn(::KLTranslate)},
  };
  return v;
}

// Checks both directions: listed slots hold their routine and carry the bit in the slot map, and
// all other slots are null and lack it. The table must be zeroed before its fill, or the null
// checks on unlisted slots would read leftover values.
void checkSet(const KLHostServices& table, const std::vector<Expected>& set, uint8_t bit)
{
  std::set<int> inSet;
  for (const Expected& e : set) {
    inSet.insert(e.slot);
    EXPECT_NE(slotAt(table, e.slot), nullptr) << "slot " << e.slot;
    // An entry with a null function is checked only for being filled, not for what fills it.
    if (e.function) {
      EXPECT_EQ(slotAt(table, e.slot), e.function) << "slot " << e.slot;
    }
    EXPECT_TRUE(KLServiceSlots[e.slot].setBy & bit) << "slot map, slot " << e.slot;
  }
  // Catches a routine written to a slot that its set doesn't own, which the loop over the list
  // alone would miss.
  for (int i = 0; i < KL_SERVICE_SLOTS; ++i)
    if (!inSet.count(i)) {
      EXPECT_EQ(slotAt(table, i), nullptr) << "slot " << i;
      EXPECT_FALSE(KLServiceSlots[i].setBy & bit) << "slot map, slot " << i;
    }
}

} // namespace

TEST(ServiceTable, BaseAndHookSetsPutEveryRoutineAtItsPosition)
{
  KLHostServices base{};
  KLServicesFillBase(&base);
  checkSet(base, baseSet(), KL_SLOT_BASE);

  // The hook fills an empty table of its own, so the base's routines can't hide a slot that the
  // hook leaves out or writes by mistake.
  KLHostServices hook{};
  KLServicesFillHook(&hook);
  checkSet(hook, hookSet(), KL_SLOT_HOOK);

  // The slot map names the header's fields in order; 47 is the only gap.
  EXPECT_STREQ(KLServiceSlots[0].name, "KLMalloc");
  // Names on both sides of the gap and at the last slot show that the map hasn't slipped by one
  // position.
  EXPECT_STREQ(KLServiceSlots[46].name, "KLParamInputAdd");
  EXPECT_EQ(KLServiceSlots[47].name, nullptr);
  EXPECT_EQ(KLServiceSlots[47].setBy, KL_SLOT_EMPTY);
  EXPECT_STREQ(KLServiceSlots[48].name, "KLInputsRemoveSelected");
  EXPECT_STREQ(KLServiceSlots[83].name, "KLPixelsScale");
  for (int i = 0; i < KL_SERVICE_SLOTS; ++i)
    if (i != 47) {
      EXPECT_NE(KLServiceSlots[i].setBy, KL_SLOT_EMPTY) << i;
    }
}

TEST(ServiceTable, HookReplacesOnlyWhereItsVersionDiffers)
{
  // One table stops after the base fill and the other gets the hook on top. The order matters:
  // filling the base last would put its own routines back in slots 3, 6 and 46.
  KLHostServices base{}, both{};
  KLServicesFillBase(&base);
  KLServicesFillBase(&both);
  KLServicesFillHook(&both);
  for (int slot : {3, 6, 46}) EXPECT_NE(slotAt(base, slot), slotAt(both, slot)) << slot;
  EXPECT_EQ(slotAt(base, 57), slotAt(both, 57)) << "the same marker either way";
  // Equality, unlike the bit test in checkSet, picks slots that the base alone sets. Slots with
  // both bits, such as 3, are left out because the hook may replace them.
  for (int i = 0; i < KL_SERVICE_SLOTS; ++i)
    if (KLServiceSlots[i].setBy == KL_SLOT_BASE) {
      EXPECT_EQ(slotAt(base, i), slotAt(both, i)) << i;
    }
  // Slots naming one routine share it.
  EXPECT_EQ(both.KLParamGetGeo, both.KLParamGetInput);
}

TEST(ServiceTable, BuiltOnceAndNeverWrittenByPreparingRecords)
{
  // A second start must leave the table as complete as the first did.
  KLHostServicesStart();
  KLHostServicesStart();
  // The expected table is built here by the same two fills in the same order, so the shared table
  // is compared with an independent one.
  KLHostServices expected{};
  KLServicesFillBase(&expected);
  KLServicesFillHook(&expected);
  const KLHostServices* table = KLHostServiceTable();
  for (int i = 0; i < KL_SERVICE_SLOTS; ++i) EXPECT_EQ(slotAt(*table, i), slotAt(expected, i)) << i;
  EXPECT_EQ(slotAt(*table, 47), nullptr);

  // Records prepared on several threads at once all point at the one table
  // and read it; none writes it (ThreadSanitizer would see the race).
  KLHostServices snapshot;
  // A byte copy taken before any thread runs; the comparison after the joins shows whether
  // preparing records changed the table.
  std::memcpy(&snapshot, table, sizeof snapshot);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([] {
      // Four threads with 200 rounds each make 800 preparations that can overlap. Each round pairs
      // a reset with a release.
      for (int n = 0; n < 200; ++n) {
        KLInstance inst;
        KLInstanceReset(&inst);
        EXPECT_EQ(inst.Services, KLHostServiceTable());
        EXPECT_STREQ(inst.HostName, "Tavrin");
        EXPECT_EQ(inst.Services->Unused47, nullptr);
        char buf[8];
        // A real call through a slot makes the threads read the table's entries, not just compare
        // its address.
        EXPECT_EQ(inst.Services->KLGetFolder(&inst, 1, buf, sizeof buf), 384);
        KLInstanceRelease(&inst);
      }
    });
  // All threads must have ended before the comparison, or it could miss a later write.
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::memcmp(&snapshot, table, sizeof snapshot), 0);
}

TEST(ServiceTable, SlotsOfOneRoutineGiveTheSameResults)
{
  KLHostServicesStart();
  const KLHostServices& s = *KLHostServiceTable();
  KLPicture* src = s.KLPicNew(7, 5);
  ASSERT_NE(src, nullptr);
  // The factor 37 is odd, so the 140 bytes all differ modulo 256 (byte 7 is 259 - 256 = 3). A
  // swapped row, column or channel would therefore change the pattern.
  for (int i = 0; i < 7 * 5 * 4; ++i) src->Pixels32[i] = uint8_t(i * 37);
  // Going from 7 x 5 to 3 x 9 shrinks the width and stretches the height, so one call covers both
  // directions.
  KLPicture* a = s.KLPicScale(src, 3, 9);
  KLPicture* b = s.KLPicScaleAlt(src, 3, 9);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::memcmp(a->Pixels32, b->Pixels32, 3 * 9 * 4), 0);
  s.KLPicFree(a);
  s.KLPicFree(b);
  s.KLPicFree(src);

  // Services without a window or an object answer without harm.
  KLInstance inst;
  KLInstanceReset(&inst);
  EXPECT_EQ(s.KLControlAddItem(&inst, 0, 0, "x", 1), -1);
  EXPECT_EQ(s.KLGeoPointQuery(&inst, nullptr, 0, 0, 0), 1.5e308);
  EXPECT_EQ(s.KLGetWindowHandle(&inst, 0), 0u);
  EXPECT_EQ(s.KLGeoRenderMask(&inst, nullptr, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  EXPECT_STREQ(inst.CallContext.ErrorText, "Illegal parameter(s)");
  // E9 is a single byte here and not valid UTF-8 on its own. It must come out as the one UTF-16
  // unit U+00E9.
  const char16_t* text = s.KLTranslate(&inst, "ctx", "Caf\xE9");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), std::u16string(u"Caf\u00E9"));
  // This compares addresses, not characters: the second call must return the very same text. The
  // caller doesn't free it.
  EXPECT_EQ(s.KLTranslate(&inst, "ctx", "Caf\xE9"), text) << "a text stays valid";
  KLInstanceRelease(&inst);
}
