#pragma once
// The video encoder's property pages: the widgets over GeneralPageModel
// ("General Properties") and AdvancedPageModel ("Advanced Properties"), in a
// frame's tabs.
#include "klpropertypage.h"
#include "videopages.h"

#include <QPointer>
#include <QWidget>

#include <map>

namespace klmpenc {

// What both pages do alike: the page protocol over a model.
class VideoPropertyPage : public fg::IPropertyPage {
public:
  ~VideoPropertyPage() override;
  HRESULT SetPageSite(fg::IPropertyPageSite* site) override;
  HRESULT Connect(fg::Unknown* object) override { return model().connect(object); }
  HRESULT Activate(void* parent) override;
  HRESULT Deactivate() override;
  HRESULT IsPageDirty() override { return model().dirty() ? fg::S_OK : fg::S_FALSE; }
  HRESULT Disconnect() override { return model().disconnect(); }
  void* Window() override { return m_window.data(); }
  // A control by its number (null before Activate).
  QWidget* control(int id) const;

protected:
  void* GetInterface(const fg::Guid& iid) override;
  virtual VideoPageBase& model() = 0;
  virtual void build(QWidget* page) = 0;
  virtual void fill() = 0;
  QWidget* add(int id, QWidget* w, const char* name);
  // The icon, version, maker and input info column.
  QLayout* about(QWidget* page, int icon, int version, int maker, int info);

  fg::IPropertyPageSite* m_site = nullptr;
  QPointer<QWidget> m_window;
  std::map<int, QWidget*> m_controls;
  bool m_filling = false;
};

class CMpegVideoEncoderBasePage : public VideoPropertyPage {
public:
  CMpegVideoEncoderBasePage();
  HRESULT Apply() override { return m_model.apply(); }
  HRESULT GetPageInfo(fg::PropertyPageInfo* info) override;
  GeneralPageModel& general() { return m_model; }

protected:
  VideoPageBase& model() override { return m_model; }
  void build(QWidget* page) override;
  void fill() override;

private:
  GeneralPageModel m_model;
};

class CMpegVideoEncoderAdvancedPage : public VideoPropertyPage {
public:
  CMpegVideoEncoderAdvancedPage();
  HRESULT Apply() override { return m_model.apply(); }
  HRESULT GetPageInfo(fg::PropertyPageInfo* info) override;
  AdvancedPageModel& advanced() { return m_model; }

protected:
  VideoPageBase& model() override { return m_model; }
  void build(QWidget* page) override;
  void fill() override;

private:
  AdvancedPageModel m_model;
};

} // namespace klmpenc
