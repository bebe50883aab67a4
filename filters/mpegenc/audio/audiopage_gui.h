#pragma once
// The audio encoder's property page: the widgets over AudioPageModel, in a
// frame's tab ("Audio Properties").
#include "audiopage.h"
#include "klpropertypage.h"

#include <QPointer>
#include <QWidget>

#include <map>

namespace klmpenc {

class CMpegAudioEncoderPage : public fg::IPropertyPage {
public:
  CMpegAudioEncoderPage();
  ~CMpegAudioEncoderPage() override;
  HRESULT SetPageSite(fg::IPropertyPageSite* site) override;
  HRESULT Connect(fg::Unknown* object) override;
  HRESULT Activate(void* parent) override;
  HRESULT Deactivate() override;
  HRESULT Apply() override;
  HRESULT IsPageDirty() override;
  HRESULT Disconnect() override;
  HRESULT GetPageInfo(fg::PropertyPageInfo* info) override;
  void* Window() override { return m_window.data(); }

  AudioPageModel& model() { return m_model; }
  // A control by its number (null before Activate).
  QWidget* control(int id) const;

protected:
  void* GetInterface(const fg::Guid& iid) override;

private:
  void fill();
  void enable();
  fg::IPropertyPageSite* m_site = nullptr;
  AudioPageModel m_model;
  QPointer<QWidget> m_window;
  std::map<int, QWidget*> m_controls;
  bool m_filling = false;
};

} // namespace klmpenc
