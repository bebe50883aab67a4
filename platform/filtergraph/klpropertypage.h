#pragma once
// Property pages: a page edits the settings of the objects it is connected
// to and lives in a frame that shows one tab per page (the frame is the
// widgets library beside this layer, platform/propframe). The layer itself
// knows no widgets: a page's parent and window are opaque handles, the
// toolkit's widget pointers for the frame and the pages that fill it.
#include "klfilterkit.h"

#include <string>

namespace fg {

extern const Guid IID_IPropertyPage, IID_IPropertyPageSite;

// What a page tells its frame.
enum : uint32_t { PROPPAGESTATUS_DIRTY = 1, PROPPAGESTATUS_VALIDATE = 2 };

class IPropertyPageSite : public virtual Unknown {
public:
  virtual HRESULT OnStatusChange(uint32_t flags) = 0;
};

struct PropertyPageInfo {
  std::string title;
  int width = 0, height = 0; // pixels
};

class IPropertyPage : public virtual Unknown {
public:
  // The frame the page reports to (null: none).
  virtual HRESULT SetPageSite(IPropertyPageSite* site) = 0;
  // The objects the page edits; E_NOINTERFACE when they lack what it needs.
  virtual HRESULT Connect(Unknown* object) = 0;
  // Makes the page's window inside the parent and fills it from the objects.
  virtual HRESULT Activate(void* parent) = 0;
  virtual HRESULT Deactivate() = 0;
  // Writes the edits into the objects.
  virtual HRESULT Apply() = 0;
  // S_OK when there are edits not applied, else S_FALSE.
  virtual HRESULT IsPageDirty() = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT GetPageInfo(PropertyPageInfo* info) = 0;
  // The window Activate made; null before.
  virtual void* Window() = 0;
};

} // namespace fg
