#pragma once
// Data blocks: the values of one data form (clip parameters, output preset
// options, a geometry object's transform and structure). A block never
// records its form: every operation takes the form and the block together.
//
// Each field's elements lie at the field's memory offset, one after another,
// laid out by the element records below. Strings, buffers, curves' keys and
// lists are owned by the block. References to geometry objects and tracks
// are opaque handles here.

#include "kldataform.h"
#include "klcurve.h"
#include "klmedia.h"

#include <cstdint>

struct KLDataBlock; // opaque: memory laid out by a form

// Input link (type 30, Inputs entries, type-30 dataset rows).
struct KLInputLink {
  void* track;  // a track, the previous-track marker, or null
  int32_t word; // kept with the link, copied, not saved
};

// Inputs (type 31): one growable list per field, held in element 0.
struct KLInputList {
  KLInputLink* links;
  int32_t count;
};

// FloatA (type 33): curve of values normalised to 0..1 by the field's limits,
// and a range that travels with the value for the parameter controls.
struct KLFloatA {
  KLCurve curve;
  double rangeMax;
  double rangeMin;
  uint32_t word;
};

// unicolor (type 52): the mode chooses the curve every value operation uses.
struct KLUnicolor {
  KLCurve curve[2];
  uint8_t mode;
};

struct KLCurveTriple {
  KLCurve curve[3];
};

// Type 45: a list of geometry references, the element is the head.
struct KLGeoListNode {
  KLGeoListNode* next;
  void* geo;
};

// Type 51: a geometry reference and 20 bytes carried unread.
struct KLGeoRef {
  void* geo;
  uint8_t carried[20];
};

struct KLDatasetRow {
  int32_t type;
  union {
    KLCurve curve;
    KLFloatA floatA;
    KLUnicolor unicolor;
    KLInputLink input;
  } value;
  char* name;   // owned
  char* label;  // shown instead of the name when set; not owned here
  int32_t word; // given when the row was added, saved with it
  double min;
  double max;
};

// Dataset (type 48): one list of typed rows per field, held in element 0.
struct KLDataset {
  int32_t count;
  KLDatasetRow* rows;
};

KLDataBlock* KLDataBlockNew(const KLDataForm* form);
void KLDataBlockFree(const KLDataForm* form, KLDataBlock* block);
KLDataBlock* KLDataBlockCopy(const KLDataForm* form, const KLDataBlock* src);

// Address of element col of field i (its record as above), null out of
// range. For the sub-chunk readers and writers of the values chunk.
void* KLDataElement(const KLDataForm* form, const KLDataBlock* block, int i, int col);

// Values at a time.
int KLDataGetValue(const KLDataForm* form, const KLDataBlock* block, int i, int col, double t,
                   double out[3]);
int KLDataSetValue(const KLDataForm* form, KLDataBlock* block, int i, int col, double t,
                   const double values[3]);
int KLDataSetNearestKey(const KLDataForm* form, KLDataBlock* block, int i, int col, double t,
                        const double values[3]);
int KLDataSetKeyTCB(const KLDataForm* form, KLDataBlock* block, int i, int col, double t,
                    const double tcb[3]);
KLCurve* KLDataCurve(const KLDataForm* form, const KLDataBlock* block, int i, int col);
int KLDataCurveRange(const KLDataForm* form, const KLDataBlock* block, int i, int col,
                     double* min, double* max);
int KLDataSetCurveRange(const KLDataForm* form, KLDataBlock* block, int i, int col, double min,
                        double max);
int KLDataBlockUnflaggedCurves(const KLDataForm* form, const KLDataBlock* block);

// Plain values.
int32_t KLDataGetInt(const KLDataForm* form, const KLDataBlock* block, int i, int col);
int KLDataSetInt(const KLDataForm* form, KLDataBlock* block, int i, int col, int32_t v);
const char* KLDataGetString(const KLDataForm* form, const KLDataBlock* block, int i, int col,
                            char* dst, int32_t* size);
const char16_t* KLDataGetWString(const KLDataForm* form, const KLDataBlock* block, int i,
                                 int col, char16_t* dst, int32_t* size);
int KLDataSetString(const KLDataForm* form, KLDataBlock* block, int i, int col, const char* text);
int KLDataSetWString(const KLDataForm* form, KLDataBlock* block, int i, int col,
                     const char16_t* text);
const void* KLDataGetBuffer(const KLDataForm* form, const KLDataBlock* block, int i, int col,
                            void* dst, int32_t* size);
int KLDataSetBuffer(const KLDataForm* form, KLDataBlock* block, int i, int col, const void* data,
                    int32_t length);
void* KLDataGetGeo(const KLDataForm* form, const KLDataBlock* block, int i, int col);
int KLDataSetGeo(const KLDataForm* form, KLDataBlock* block, int i, int col, void* geo);
KLGeoListNode* KLDataGetGeoList(const KLDataForm* form, const KLDataBlock* block, int i, int col);
// Appends a reference to a geometry list; 1 or 0 when memory runs out.
int KLGeoListAdd(KLGeoListNode** head, void* geo);
void KLGeoListFree(KLGeoListNode** head);
KLMedia* KLDataGetMedia(const KLDataForm* form, const KLDataBlock* block, int i, int col);
int KLDataSetMedia(const KLDataForm* form, KLDataBlock* block, int i, int col,
                   const KLMedia* media);
uint32_t KLDataBlockFieldType(const KLDataForm* form, const KLDataBlock* block, int i, int col);
int KLDataFieldElementCount(const KLDataForm* form, const KLDataBlock* block, int i);

// Inputs, numbered in field order: an Input field once, an Inputs field per
// link, a Dataset field per row of type 30.
void* KLDataGetInput(const KLDataForm* form, const KLDataBlock* block, int i, int col);
int KLDataSetInput(const KLDataForm* form, KLDataBlock* block, int i, int col, void* track);
int KLDataBlockInputCount(const KLDataForm* form, const KLDataBlock* block);
void** KLDataBlockInputSlot(const KLDataForm* form, KLDataBlock* block, int n);
KLInputLink* KLDataBlockInputEntry(const KLDataForm* form, KLDataBlock* block, int i, int col);
int KLDataInputsAdd(const KLDataForm* form, KLDataBlock* block, int i);
int KLDataInputsRemove(const KLDataForm* form, KLDataBlock* block, int i, int n);
int KLDataInputsCount(const KLDataForm* form, const KLDataBlock* block, int i);

// Datasets.
int KLDataSetRowCount(const KLDataForm* form, const KLDataBlock* block, int i);
uint32_t KLDataSetRowType(const KLDataForm* form, const KLDataBlock* block, int i, int row);
const char* KLDataSetRowName(const KLDataForm* form, const KLDataBlock* block, int i, int row);
int KLDataSetAddRow(const KLDataForm* form, KLDataBlock* block, int i, uint32_t type,
                    const char* name, int32_t word, const double* min, const double* max);
void KLDataSetClear(const KLDataForm* form, KLDataBlock* block, int i);
void KLDatasetRowsFree(KLDataset* set);

// Replaces every geometry reference (types 10, 51 and the nodes of type-45
// lists) by the number `numberOf` gives the referenced object, stored in the
// reference's place; used while geometry objects are copied.
void KLDataBlockGeoToNumbers(const KLDataForm* form, KLDataBlock* block,
                             intptr_t (*numberOf)(void* geo));
