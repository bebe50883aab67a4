/*
 * Gives tests a form with one field per listed type code and a way to fill a block of it, so that
 * a round trip can be compared value by value. Run addEveryType on the form first, then create the
 * block, then call fillEveryType. Fields are found through their generated names rather than
 * positions, which lets a test put further fields before or after them, or reverse the order. The
 * same lookup serves element(), with which tests read single values back.
 */
#pragma once
// A data form with a field of every type code and a block filled with values
// that differ from a fresh block's, for the values chunk and project file
// tests.
#include "core/kldatablock.h"
#include "core/klgeo.h"
#include "core/klproject.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The order here is the order of the fields, and so also of their values in a written chunk.
inline const uint32_t kEveryType[] = {1,  2,  3,  6,  9,  10, 11, 14, 15, 16, 30, 31, 32,
                                      33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,
                                      46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56};

inline std::string typeFieldName(uint32_t type) { return "f" + std::to_string(type); }

// Fields "f<type>" in table order; byte and long fields get two elements so
// that multi-element fields are covered.
inline void addEveryType(KLDataForm* form)
{
  for (uint32_t type : kEveryType) {
    const uint32_t count = type == 1 || type == 3 || type == 32 ? 2 : 1;
    // A failed ASSERT leaves just this function, and the calling test goes on with the fields
    // added so far.
    ASSERT_GE(KLDataFormAddField(form, type, typeFieldName(type).c_str(), count), 0);
  }
}

// The field "f<type>" of a form made by addEveryType.
inline int fieldOf(const KLDataForm* form, uint32_t type)
{
  const std::string name = typeFieldName(type);
  // The test for a null name comes first, because comparing a std::string with a null pointer is
  // undefined. With equal names the first field wins.
  for (uint32_t i = 0; i < form->fieldCount; ++i)
    if (form->fields[i].name && name == form->fields[i].name) return int(i);
  // No such field. The helpers pass this on as an index without a check, so ask only for types the
  // form has.
  return -1;
}

// T must match what the type code stores, as the cast is not checked.
template <class T>
T* element(const KLDataForm* form, KLDataBlock* block, uint32_t type, int k = 0)
{
  return static_cast<T*>(KLDataElement(form, block, fieldOf(form, type), k));
}

// Sets two keys, at times 0 and 1.5. With base 0.5 their values are 0.5, 1.5, 2.5 and 3.5, 4.5,
// 5.5. The second also gets a tension and an ease, so that more than time and value has to survive
// a round trip.
inline void keys(KLCurve* c, double base)
{
  KLKfSet(c, 0.0, 3, base, base + 1, base + 2);
  KLKf* k = KLKfSet(c, 1.5, 3, base + 3, base + 4, base + 5);
  if (k) {
    k->tension = 0.25;
    k->easeIn = 0.5;
  }
}

// Fills every field. `track` is a track of `project` above its bottom track;
// g1 and g2 are geometry objects of the project.
inline void fillEveryType(const KLDataForm* form, KLDataBlock* b, KLTrack* track, KLGeo* g1,
                          KLGeo* g2)
{
  auto at = [&](uint32_t type, int k = 0) {
    return KLDataElement(form, b, fieldOf(form, type), k);
  };
  *static_cast<uint8_t*>(at(1, 0)) = 0x7F;
  *static_cast<uint8_t*>(at(1, 1)) = 0xFE;
  const uint16_t w = 0xBEEF;
  // memcpy puts no demand on the alignment of the slot.
  std::memcpy(at(2), &w, 2);
  for (int k = 0; k < 2; ++k) {
    // One value needs more than two bytes, the other is negative, so a shortened or wrongly signed
    // element shows.
    const int32_t v = k ? -7 : 123456;
    std::memcpy(at(3, k), &v, 4);
  }
  keys(static_cast<KLCurve*>(at(6)), 0.1);
  *static_cast<double*>(at(9)) = 1.0 / 3.0;
  *static_cast<void**>(at(10)) = g2;
  KLDataSetString(form, b, fieldOf(form, 11), 0, "abc");
  // The zero inside makes sure the length counts, not a terminator.
  const uint8_t data[] = {1, 2, 3, 0, 5};
  KLDataSetBuffer(form, b, fieldOf(form, 14), 0, data, sizeof data);
  *static_cast<double*>(at(15)) = -2.5;
  *static_cast<double*>(at(16)) = 12.04;
  static_cast<KLInputLink*>(at(30))->track = track;
  const int inputs = fieldOf(form, 31);
  // A new list already has one input, so index 0 is set without adding. Each later index has to be
  // added first.
  KLDataSetInput(form, b, inputs, 0, KLPrevTrackMarker());
  KLDataInputsAdd(form, b, inputs);
  KLDataSetInput(form, b, inputs, 1, track);
  KLDataInputsAdd(form, b, inputs); // an unlinked one
  keys(static_cast<KLCurve*>(at(32, 0)), 1);
  keys(static_cast<KLCurve*>(at(32, 1)), 1.5);
  auto* fa = static_cast<KLFloatA*>(at(33));
  keys(&fa->curve, 0.2);
  fa->word = 77;
  fa->rangeMin = -4;
  fa->rangeMax = 9;
  keys(static_cast<KLCurve*>(at(34)), 45);
  const int32_t sel = 2, grp = 3, pop = 5;
  std::memcpy(at(35), &sel, 4);
  *static_cast<uint8_t*>(at(36)) = 1;
  auto* m = static_cast<KLMedia*>(at(37));
  std::strcpy(m->path, "/media/clip.dv");
  KLMediaAddStream(m, KL_STREAM_VIDEO);
  m->end = 4.5;
  KLDataSetString(form, b, fieldOf(form, 38), 0, "Text of a title");
  for (uint32_t type : {41u, 42u, 43u, 44u}) keys(static_cast<KLCurve*>(at(type)), type);
  auto** list = static_cast<KLGeoListNode**>(at(45));
  KLGeoListAdd(list, g1);
  KLGeoListAdd(list, g2);
  std::memcpy(at(46), &grp, 4);
  std::memcpy(at(47), &grp, 4);
  const int rows = fieldOf(form, 48);
  const double lo = 1, hi = 20;
  // Rows are addressed by their order below: 0 is the input, 1 to 3 get values at a time, and 4
  // has neither name nor value.
  KLDataSetAddRow(form, b, rows, 30, "in", 11, nullptr, nullptr);
  KLDataSetAddRow(form, b, rows, 33, "amount", 12, &lo, &hi);
  KLDataSetAddRow(form, b, rows, 32, "colour", 13, nullptr, nullptr);
  KLDataSetAddRow(form, b, rows, 52, "uni", 14, nullptr, nullptr);
  KLDataSetAddRow(form, b, rows, 3, nullptr, 15, nullptr, nullptr);
  KLDataSetInput(form, b, rows, 0, KLPrevTrackMarker());
  const double v[3] = {5, 0, 0}, c[3] = {0.5, 0.25, 1};
  KLDataSetValue(form, b, rows, 1, 0.5, v);
  KLDataSetValue(form, b, rows, 2, 0.5, c);
  KLDataSetValue(form, b, rows, 3, 1.0, c);
  std::memcpy(at(49), &pop, 4);
  auto* ref = static_cast<KLGeoRef*>(at(51));
  ref->geo = g1;
  // Gives 0, 7, 14 up to 133. All fit in a byte and differ, so a shifted or swapped byte is
  // noticed.
  for (int k = 0; k < 20; ++k) ref->carried[k] = uint8_t(k * 7);
  auto* u = static_cast<KLUnicolor*>(at(52));
  keys(&u->curve[0], 0.3);
  keys(&u->curve[1], 0.6);
  u->mode = 1;
  keys(static_cast<KLCurve*>(at(53)), 0.7);
  KLDataSetWString(form, b, fieldOf(form, 54), 0, u"wide");
  KLDataSetWString(form, b, fieldOf(form, 55), 0, u"<b>rich</b>");
  auto* tri = static_cast<KLCurveTriple*>(at(56));
  // Bases 0, 10 and 20 keep the three curves apart, should a reader mix them up.
  for (int k = 0; k < 3; ++k) keys(&tri->curve[k], 10 * k);
}
