#pragma once
// The configuration dialog a compressor may bring of its own, beside (or in
// place of) property pages: a caller asks whether the dialog exists and shows
// it over an owner window. No filter of this system has such a dialog; the
// interface is there for compressors from outside.
#include "klfilterbase.h"

namespace fg {

extern const Guid IID_IAMVfwCompressDialogs;

// What ShowDialog is asked: show the configuration or about dialog, or only
// say (S_OK or a failure) whether the compressor has it.
constexpr int VfwCompressDialog_Config = 0x01, VfwCompressDialog_About = 0x02, VfwCompressDialog_QueryConfig = 0x04,
              VfwCompressDialog_QueryAbout = 0x08;

class IAMVfwCompressDialogs : public virtual Unknown {
public:
  // owner: the native id of the window the dialog belongs to (0 for none);
  // the query forms ignore it.
  virtual HRESULT ShowDialog(int dialog, uintptr_t owner) = 0;
};

} // namespace fg
