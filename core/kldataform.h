#pragma once
// Data forms: the parameter schema of effect classes, output formats, tools,
// geometry classes and a few internal records. A form is an ordered array of
// field descriptors; it also lays out the block of values (KLDataBlock) that
// holds one value set.
//
// Two layouts are kept per field. The value offset and the form's block size
// follow the element sizes of the field-type table (KLDataFieldSize): they are
// what the form chunk carries and what other code may compare. The memory
// offset and memory size lay out the block as this process holds it, where
// pointer-valued elements are pointer-sized; only the data block operations
// use them. Blocks are never written or read as raw memory.

#include <cstdint>
#include <cstdio>

enum KLDataFieldType : uint32_t {
  KLDF_BYTE = 1,
  KLDF_WORD = 2,
  KLDF_LONG = 3,
  KLDF_SLIDER = 6,     // older 0..1 slider curve
  KLDF_OLDDOUBLE = 9,  // double, only in forms saved by older versions
  KLDF_GEOMETRY = 10,
  KLDF_STRING = 11,
  KLDF_BUFFER = 14,
  KLDF_FLOAT = 15,
  KLDF_TIME = 16,
  KLDF_INPUT = 30,
  KLDF_INPUTS = 31,
  KLDF_RGBCOLOR = 32,
  KLDF_FLOATA = 33,
  KLDF_ANGLE = 34,
  KLDF_SELECTOR = 35,
  KLDF_BOOL = 36,
  KLDF_MEDIA = 37,
  KLDF_TEXT = 38,
  KLDF_RESERVED = 39,
  KLDF_BUTTON = 40,
  KLDF_POSITION = 41,
  KLDF_ROTATION = 42,
  KLDF_SCALE = 43,
  KLDF_VECTOR = 44,
  KLDF_GEOLIST = 45,
  KLDF_HGROUP = 46,
  KLDF_VGROUP = 47,
  KLDF_DATASET = 48,
  KLDF_POPUP = 49,
  KLDF_LABEL = 50,
  KLDF_GEOREF = 51,
  KLDF_UNICOLOR = 52,
  KLDF_HLSCOLOR = 53,
  KLDF_WSTRING = 54,
  KLDF_RICHTEXT = 55,
  KLDF_CURVES3 = 56,
};

// Field flags, values as the script sees them.
enum : uint32_t {
  KLdfNone = 0,
  KLdfMinLimit = 1,
  KLdfMaxLimit = 2,
  KLdfBothLimits = 3,
  KLdfMediaVideo = 4,
  KLdfMediaAudio = 8,
  KLdfHideContent = 0x10,
  KLdfHideCurve = 0x10,
  KLdfHideName = 0x20,
  KLdfFlatten = 0x40,
  KLdfHide = 0x80,
};

enum : uint16_t { KL_CHUNK_FORM = 0xCF30, KL_CHUNK_FORM_OLD = 0xCF29 };

// One entry of a selector, popup or group list; exactly one text is set.
struct KLDataItem {
  char* text;
  char16_t* wtext;
  int32_t value;
  uint16_t flags;
  KLDataItem* next;
};

struct KLDataField {
  uint32_t type;
  uint32_t offset;      // by the field-type table
  char* name;           // the field's identity
  char16_t* label;      // made from the name on first request when null
  char16_t* help;
  uint32_t count;       // elements
  double min;
  double max;
  uint32_t flags;
  int32_t c1, c2, c3;   // display values for the parameter controls
  KLDataItem* items;    // item types only
  uint32_t memOffset;   // where the first element lies in a block's memory
};

// All-zero is an empty form, so the registries embed it by value.
struct KLDataForm {
  uint32_t blockSize;   // by the field-type table
  uint32_t fieldCount;
  int32_t total;        // sum of the element counts
  KLDataField* fields;
  uint32_t memSize;     // bytes of a block in memory
};

// Type groups.
bool KLDataTypeAnimated(uint32_t type);
bool KLDataTypeHasItems(uint32_t type);
// Curve types whose element is one KLCurve: 6, 32, 34, 41-44, 53.
bool KLDataTypePlainCurve(uint32_t type);

// Bytes of one element by the field-type table.
uint32_t KLDataFieldSize(uint32_t type);
// Bytes and alignment of one element in a block's memory.
uint32_t KLDataFieldMemSize(uint32_t type);
uint32_t KLDataFieldMemAlign(uint32_t type);

KLDataForm* KLDataFormNew();
void KLDataFormClear(KLDataForm* form);
void KLDataFormFree(KLDataForm* form);
int KLDataFormCopy(KLDataForm* dst, const KLDataForm* src);
int KLDataFormAddField(KLDataForm* form, uint32_t type, const char* name, uint32_t count);

uint32_t KLDataFieldTypeAt(const KLDataForm* form, int i);
const char* KLDataFieldName(const KLDataForm* form, int i);
const char16_t* KLDataFieldLabel(KLDataForm* form, int i);
const char16_t* KLDataFieldHelpText(const KLDataForm* form, int i);
void KLDataFieldSetLabel(KLDataForm* form, int i, const char16_t* text);
void KLDataFieldSetHelp(KLDataForm* form, int i, const char16_t* text);
void KLDataFieldSetLimits(KLDataForm* form, int i, double min, double max, uint32_t flags);
int KLDataFieldHasMin(const KLDataForm* form, int i);
int KLDataFieldHasMax(const KLDataForm* form, int i);
void KLDataFieldLimits(const KLDataForm* form, int i, double* min, double* max);
void KLDataFieldSetColors(KLDataForm* form, int i, int32_t c1, int32_t c2, int32_t c3);
int KLDataFormInputCount(const KLDataForm* form);

int KLDataFieldAddItem(KLDataForm* form, int i, const char* text, int32_t value, uint16_t flags);
int KLDataFieldAddItemW(KLDataForm* form, int i, const char16_t* wtext, int32_t value,
                        uint16_t flags);
int KLDataFieldItemCount(const KLDataForm* form, int i);
int KLDataFieldItem(const KLDataForm* form, int i, int n, const char** text, int32_t* value,
                    uint16_t* flags, const char16_t** wtext);
void KLDataFieldFreeItems(KLDataForm* form, int i);

int KLDataFormEqual(const KLDataForm* a, const KLDataForm* b);

// Form chunk 0xCF30.
uint32_t KLDataFormChunkSize(const KLDataForm* form);
int KLDataFormWrite(FILE* f, const KLDataForm* form);
// 1, 0 when memory runs out, -1 on a read error, -2 on a wrong id or a chunk
// too short for what it declares. The form must be empty.
int KLDataFormRead(FILE* f, KLDataForm* form);

// The field's descriptor, null when the index is out of range.
const KLDataField* KLDataFormField(const KLDataForm* form, int i);
