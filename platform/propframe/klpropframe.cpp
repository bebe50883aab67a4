// The property frame.
#include "klpropframe.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace klprop {

// Hosts property pages in a tabbed dialog and passes their change notices back to it. The
// constructor gives a page the shared Site, connects it to the object, activates it in a tab and
// keeps a counted reference. A dirty notice travels through Site to pageChanged, which enables
// Apply; OK and Apply both go through applyPages. The destructor first cuts the site off from the
// frame, then takes the pages down. ShowPropertyFrame wraps all this in one modal call.
class PropertyFrame::Site : public fg::IPropertyPageSite {
public:
  explicit Site(PropertyFrame* frame) : m_frame(frame) {}
  fg::HRESULT OnStatusChange(uint32_t flags) override
  {
    // m_frame is null once the frame's destructor has begun, so a late notice is accepted and
    // ignored.
    if (m_frame && (flags & fg::PROPPAGESTATUS_DIRTY)) m_frame->pageChanged();
    return fg::S_OK;
  }
  PropertyFrame* m_frame;
};

PropertyFrame::PropertyFrame(QWidget* owner, int x, int y, const QString& caption, fg::Unknown* object,
                             const std::vector<fg::IPropertyPage*>& pages)
    : QDialog(owner), m_site(std::make_shared<Site>(this))
{
  setObjectName("mpPropertyFrame");
  // As the system's frame titles itself: an empty title would be replaced
  // by the program's name, which says nothing of what the frame shows.
  setWindowTitle(caption.isEmpty() ? QCoreApplication::translate("PropertyFrame", "Properties")
                                   : QCoreApplication::translate("PropertyFrame", "%1 Properties").arg(caption));
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName("pFrame");
  m_tabs = new QTabWidget(this);
  m_tabs->setObjectName("mpTabs");
  layout->addWidget(m_tabs);
  auto* buttons = new QDialogButtonBox(this);
  buttons->setObjectName("mpButtons");
  m_ok = buttons->addButton(QDialogButtonBox::Ok);
  m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
  m_apply = buttons->addButton(QDialogButtonBox::Apply);
  m_ok->setObjectName("mpOk");
  m_cancel->setObjectName("mpCancel");
  m_apply->setObjectName("mpApply");
  // The buttons are created before any page receives the site, because a page may report a change
  // while it is being connected or activated, and pageChanged uses m_apply.
  m_apply->setEnabled(false);
  layout->addWidget(buttons);

  for (fg::IPropertyPage* page : pages) {
    if (!page) continue;
    page->AddRef();
    page->SetPageSite(m_site.get());
    // A refusing page gets its site and reference taken back here, since it never enters m_pages
    // and the destructor will not see it.
    if (fg::failed(page->Connect(object))) {
      page->SetPageSite(nullptr);
      page->Release();
      continue;
    }
    auto* holder = new QWidget(m_tabs);
    auto* inner = new QVBoxLayout(holder);
    inner->setContentsMargins(0, 0, 0, 0);
    page->Activate(holder);
    // A page without a window still gets a tab, with an empty holder.
    if (auto* w = static_cast<QWidget*>(page->Window())) inner->addWidget(w);
    fg::PropertyPageInfo info;
    page->GetPageInfo(&info);
    m_tabs->addTab(holder, QString::fromStdString(info.title));
    // Tabs and m_pages grow together, so a tab's index is also its page's index. If the second of
    // three pages refuses, tab 1 shows the third page, stored at m_pages[1].
    m_pages.push_back(page);
  }

  connect(m_ok, &QPushButton::clicked, this, [this] {
    // Edits are applied before accept() ends the modal loop, while the pages are still connected.
    applyPages();
    accept();
  });
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  // A page shown again reads the object afresh: edits another page shared
  // through the object show on it.
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int i) {
    // The signal carries -1 when no tab is current. It is connected after the tabs are filled, so
    // adding the first one does not activate its page twice.
    if (i < 0 || i >= int(m_pages.size())) return;
    QWidget* holder = m_tabs->widget(i);
    m_pages[size_t(i)]->Activate(holder);
    if (auto* w = static_cast<QWidget*>(m_pages[size_t(i)]->Window())) {
      holder->layout()->addWidget(w);
      w->show();
    }
  });
  connect(m_apply, &QPushButton::clicked, this, [this] { applyPages(); });
  adjustSize();
  move(owner ? owner->mapToGlobal(QPoint(x, y)) : QPoint(x, y));
}

PropertyFrame::~PropertyFrame()
{
  // Comes before the page calls below, so that notices sent during teardown do not reach the
  // frame.
  m_site->m_frame = nullptr;
  for (fg::IPropertyPage* page : m_pages) {
    // The holder widgets still exist here: the base class deletes child widgets after this body
    // has run.
    page->Deactivate();
    page->SetPageSite(nullptr);
    page->Disconnect();
    page->Release();
  }
}

void PropertyFrame::applyPages()
{
  // Pages that do not answer S_OK are skipped, so an unedited page writes nothing to the object.
  for (fg::IPropertyPage* page : m_pages)
    if (page->IsPageDirty() == fg::S_OK) page->Apply();
  m_apply->setEnabled(false);
}

void PropertyFrame::pageChanged() { m_apply->setEnabled(true); }

int ShowPropertyFrame(QWidget* owner, int x, int y, const QString& caption, fg::Unknown* object,
                      const std::vector<fg::IPropertyPage*>& pages)
{
  // On the heap: its owner may be deleted while the frame's event loop runs,
  // and takes the frame with it.
  QPointer<PropertyFrame> frame = new PropertyFrame(owner, x, y, caption, object, pages);
  const int result = frame->exec();
  // QPointer turns null if the frame was destroyed during exec(); returning here avoids deleting
  // it a second time.
  if (!frame) return QDialog::Rejected;
  delete frame.data();
  return result;
}

} // namespace klprop
