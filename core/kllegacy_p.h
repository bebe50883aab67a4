#pragma once
// Inside the legacy converter: the two clips of one conversion, the field
// operations its table is written in, and the table itself.

#include "kllegacy.h"

#include <vector>

namespace kllegacy {

// The old clip and the clip that replaces it, with their forms and values.
struct Conv {
  const KLClip* old;
  KLClip* clip;
  KLProject* project;

  const KLDataForm* oldForm() const { return &old->cls->df; }
  const KLDataBlock* oldValues() const { return old->values; }
  const KLDataForm* form() const { return &clip->cls->df; }
  KLDataBlock* values() const { return clip->values; }
  // "#n" is the old field at position n, anything else a name; -1 when the
  // clip has no such field.
  int from(const char* ref) const;
  int to(const char* name) const;
};

enum OpKind : uint8_t {
  CURVE,        // the whole curve replaces the new one
  VALUE,        // integer value, bits [shift, shift + width) of it
  GEO,          // geometry reference
  SET,          // a constant
  SET_IF_BIT,   // the constant when bit `shift` of the old value is set
  VALUE_IF_BIT, // the whole old value when bit `shift` of it is set
  AT_ZERO,      // the value at time 0, set at time 0
  STRING,       // 8-bit text, also an empty one
  NEAREST_KEY,  // the constant into the key nearest time `t`
  PER_FRAME,    // value at 0 over the project's frame rate, set at 0
  INT_PER_FRAME, // integer value over the project's frame rate, set at 0
};

struct Op {
  OpKind kind;
  const char* to;
  const char* from;
  int shift = 0;
  int width = 32;
  int element = 0; // of the old value
  double c[3] = {0, 0, 0};
  double t = 0;
};

void apply(const Conv& cv, const Op& op);
void apply(const Conv& cv, const std::vector<Op>& ops);
// Integer value of an old field (element k); 0 when it has none.
int32_t oldInt(const Conv& cv, const char* ref, int element = 0);
bool hasOld(const Conv& cv, const char* ref);
// Sets a constant on a new field: an integer where the field holds one,
// else the value at time 0.
void setConst(const Conv& cv, int field, const double c[3]);

struct Row {
  const char* oldName;
  const char* newSign;
  std::vector<Op> ops;
  // Runs after the ops; false drops the new clip (nothing converted).
  bool (*special)(const Conv& cv) = nullptr;
  bool widenInputs = false;
};

// The row of an old class Name, compared exactly; null when none.
const Row* findRow(const char* oldName);
// The whole table, in its order.
const std::vector<Row>& tableRows();

} // namespace kllegacy
