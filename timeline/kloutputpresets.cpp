/*
 * Moves the global preset list to and from numbered sections of a settings tree. Loading empties
 * the list, walks the sections from number 0 to the first absent one, and appends a preset for
 * each section that reads completely; saving deletes that same run of sections and writes the list
 * again from 0. Both directions share the section naming and the field type tests, so a format's
 * options come back by the keys they were stored under. The numbers must stay without gaps,
 * because both walks stop at the first one.
 */
#include "kloutputpresets.h"

#include "shell/klstartup.h"
#include "core/klcfg.h"
#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "core/kloutputpreset.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string sectionOf(int n)
{
  char buf[48];
  std::snprintf(buf, sizeof buf, "OutputPresets/Preset%d", n);
  return buf;
}

// Types that travel as a 4-byte integer through KLDataGetInt and KLDataSetInt, whatever their
// width in the block.
bool intType(uint32_t t)
{
  return t == KLDF_BYTE || t == KLDF_WORD || t == KLDF_LONG || t == KLDF_SELECTOR || t == KLDF_BOOL ||
         t == KLDF_POPUP;
}
// Types copied as 8 raw bytes in both directions. A type whose element is not a double must not be
// added here, or the copies would run past the element.
bool realType(uint32_t t) { return t == KLDF_FLOAT || t == KLDF_TIME || t == KLDF_OLDDOUBLE; }

// One key per plain field of the form; fields of other kinds (curves,
// pictures, lists) are not kept in the settings.
int writeOptions(KLCfgNode** tree, const std::string& section, const KLOutputFormatEntry* f, const KLDataBlock* b)
{
  for (uint32_t i = 0; i < f->form.fieldCount; ++i) {
    const KLDataField& d = f->form.fields[i];
    if (!d.name || d.count != 1) continue;
    // Stays 1 for a field of an unsupported kind, so such a field is passed over and does not end
    // the loop as a failure.
    int ok = 1;
    if (intType(d.type)) {
      const int32_t v = KLDataGetInt(&f->form, b, int(i), 0);
      ok = KLCfgSet(tree, section.c_str(), d.name, KL_CFG_INT, &v, 4);
    } else if (realType(d.type)) {
      double v = 0;
      std::memcpy(&v, KLDataElement(&f->form, b, int(i), 0), 8);
      ok = KLCfgSet(tree, section.c_str(), d.name, KL_CFG_DOUBLE, &v, 8);
    } else if (d.type == KLDF_STRING) {
      int32_t size = 0;
      const char* s = KLDataGetString(&f->form, b, int(i), 0, nullptr, &size);
      // The length includes the terminating zero, so "ab" is stored as 3 bytes and a null string
      // as the single byte of an empty text.
      ok = KLCfgSet(tree, section.c_str(), d.name, KL_CFG_TEXT, s ? s : "", std::strlen(s ? s : "") + 1);
    }
    if (!ok) return 0;
  }
  return 1;
}

// Overwrites just the options whose key is found with the expected size; the others keep what the
// block already holds. The block must have been laid out for this format's form.
void readOptions(KLCfgNode** tree, const std::string& section, const KLOutputFormatEntry* f, KLDataBlock* b)
{
  for (uint32_t i = 0; i < f->form.fieldCount; ++i) {
    const KLDataField& d = f->form.fields[i];
    if (!d.name || d.count != 1) continue;
    if (intType(d.type)) {
      int32_t v = 0;
      if (KLCfgGet(tree, section.c_str(), d.name, KL_CFG_INT, &v, 4) == 4) KLDataSetInt(&f->form, b, int(i), 0, v);
    } else if (realType(d.type)) {
      double v = 0;
      if (KLCfgGet(tree, section.c_str(), d.name, KL_CFG_DOUBLE, &v, 8) == 8)
        std::memcpy(KLDataElement(&f->form, b, int(i), 0), &v, 8);
    } else if (d.type == KLDF_STRING) {
      char text[1024];
      if (KLCfgGet(tree, section.c_str(), d.name, KL_CFG_TEXT, text, sizeof text) > 0)
        KLDataSetString(&f->form, b, int(i), 0, text);
    }
  }
}

// The result can still be null when there are no settings, so both callers test it.
KLCfgNode** treeOr(KLCfgNode** tree)
{
  if (tree) return tree;
  KLCfgNode** t = KLSettings();
  return t;
}

} // namespace

// Takes the first preset again on each pass, so it relies on KLOutputPresetFree unlinking what it
// frees.
void KLOutputPresetsClear()
{
  while (KLOutputPreset* p = KLOutputPresetFirst()) KLOutputPresetFree(p);
}

void KLOutputPresetsLoad(KLCfgNode** tree)
{
  tree = treeOr(tree);
  // Done before the null test: without a tree the list ends up empty, not stale.
  KLOutputPresetsClear();
  if (!tree) return;
  // Every consecutive section: a fixed limit would lose the profiles past it
  // at the next start while their sections stayed behind.
  for (int n = 0;; ++n) {
    const std::string s = sectionOf(n);
    if (!KLCfgFind(tree, s.c_str(), nullptr)) break;
    KLOutputPreset* p = KLOutputPresetNew("");
    int32_t flags = 0, w = 0, h = 0, step = 0, digits = 0, drop = 0, fields = 0, ch = 0, rate = 0, bits = 0;
    double aspect = 0, timebase = 0;
    // Numbers go to locals and count as read only when the returned size matches; the first key
    // that fails stops the chain.
    const bool all =
        KLCfgGet(tree, s.c_str(), "Name", KL_CFG_TEXT, p->Name, sizeof p->Name) > 0 &&
        KLCfgGet(tree, s.c_str(), "Flags", KL_CFG_INT, &flags, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "FileName", KL_CFG_TEXT, p->FileName, sizeof p->FileName) > 0 &&
        KLCfgGet(tree, s.c_str(), "Width", KL_CFG_INT, &w, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "Height", KL_CFG_INT, &h, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "Aspect", KL_CFG_DOUBLE, &aspect, 8) == 8 &&
        KLCfgGet(tree, s.c_str(), "Timebase", KL_CFG_DOUBLE, &timebase, 8) == 8 &&
        KLCfgGet(tree, s.c_str(), "Step", KL_CFG_INT, &step, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "Digits", KL_CFG_INT, &digits, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "DropFrames", KL_CFG_INT, &drop, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "Fields", KL_CFG_INT, &fields, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "Channels", KL_CFG_INT, &ch, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "Rate", KL_CFG_INT, &rate, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "Bits", KL_CFG_INT, &bits, 4) == 4 &&
        KLCfgGet(tree, s.c_str(), "Format", KL_CFG_TEXT, p->Format, sizeof p->Format) > 0;
    // The preset is not in the list yet, so it is freed here. The walk goes on: with Preset1
    // incomplete, Preset0 and Preset2 still load, and the next save numbers them 0 and 1.
    if (!all) {
      KLOutputPresetFree(p);
      continue;
    }
    p->Flags = uint32_t(flags);
    p->Width = uint32_t(w);
    p->Height = uint32_t(h);
    p->Aspect = aspect;
    p->Timebase = timebase;
    p->Step = uint32_t(step);
    p->Digits = uint32_t(digits);
    p->DropFrames = uint32_t(drop);
    p->Fields = uint32_t(fields);
    p->Channels = uint32_t(ch);
    p->Rate = uint32_t(rate);
    p->Bits = uint32_t(bits);
    // A preset whose format is not found still joins the list with its plain values. Otherwise the
    // format is set before the options are read, as they go into the preset's option block; the
    // stored name is put back afterwards, whatever the call wrote there.
    if (KLOutputFormatEntry* f = p->Format[0] ? KLOutputFormatFind(nullptr, p->Format) : nullptr) {
      char name[sizeof p->Name];
      std::memcpy(name, p->Name, sizeof name);
      KLOutputPresetSetFormat(p, f);
      std::memcpy(p->Name, name, sizeof name);
      if (p->options) readOptions(tree, s + "/FormatParams", f, p->options);
    }
    KLOutputPresetAppend(p);
  }
}

void KLOutputPresetsSave(KLCfgNode** tree)
{
  tree = treeOr(tree);
  if (!tree) return;
  // Every stored section goes, so none is left behind past the new count.
  for (int n = 0; KLCfgFind(tree, sectionOf(n).c_str(), nullptr); ++n) KLCfgDelete(tree, sectionOf(n).c_str(), nullptr);
  int n = 0;
  for (KLOutputPreset* p = KLOutputPresetFirst(); p; p = p->next) {
    const std::string s = sectionOf(n++);
    // The positions are the indexes given to i32 below, so 3 is Step and 8 is Rate; a change in
    // order must be made in both places. The casts keep the bits: 4294967295 is stored as -1 and
    // loading turns it back.
    const int32_t ints[] = {int32_t(p->Flags), int32_t(p->Width),  int32_t(p->Height), int32_t(p->Step),
                            int32_t(p->Digits), int32_t(p->DropFrames), int32_t(p->Fields), int32_t(p->Channels),
                            int32_t(p->Rate),  int32_t(p->Bits)};
    auto text = [&](const char* key, const char* v) {
      return KLCfgSet(tree, s.c_str(), key, KL_CFG_TEXT, v, std::strlen(v) + 1);
    };
    auto i32 = [&](const char* key, int k) { return KLCfgSet(tree, s.c_str(), key, KL_CFG_INT, &ints[k], 4); };
    auto f64 = [&](const char* key, const double* v) { return KLCfgSet(tree, s.c_str(), key, KL_CFG_DOUBLE, v, 8); };
    const bool ok = text("Name", p->Name) && i32("Flags", 0) && text("FileName", p->FileName) && i32("Width", 1) &&
                    i32("Height", 2) && f64("Aspect", &p->Aspect) && f64("Timebase", &p->Timebase) &&
                    i32("Step", 3) && i32("Digits", 4) && i32("DropFrames", 5) && i32("Fields", 6) &&
                    i32("Channels", 7) && i32("Rate", 8) && i32("Bits", 9) && text("Format", p->Format);
    if (!ok) {
      // The next profile takes the number.
      KLCfgDelete(tree, s.c_str(), nullptr);
      // Keeps the numbers consecutive: if the second of three profiles fails, the third is written
      // as Preset1. A gap would hide every later profile from loading.
      --n;
      continue;
    }
    KLOutputFormatEntry* f = p->Format[0] ? KLOutputFormatFind(nullptr, p->Format) : nullptr;
    if (f && p->options) writeOptions(tree, s + "/FormatParams", f, p->options);
  }
}
