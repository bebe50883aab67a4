#pragma once
// The property frame every client of the filter-graph layer opens for a
// filter's property pages: a dialog with one tab per page, OK, Cancel and
// Apply, placed at a given position over a given owner. OK applies the
// pages that have edits and closes, Apply applies them and stays, Cancel
// and the close button leave everything as it was.
#include "klpropertypage.h"

#include <QDialog>

#include <memory>
#include <vector>

class QPushButton;
class QTabWidget;

namespace klprop {

class PropertyFrame : public QDialog {
public:
  // The pages are connected to the object and activated, one tab each, in
  // order; a page that refuses the object is left out. (x, y) is a point of
  // the owner (of the screen without one). The title is "<caption>
  // Properties", or "Properties" without a caption.
  PropertyFrame(QWidget* owner, int x, int y, const QString& caption, fg::Unknown* object,
                const std::vector<fg::IPropertyPage*>& pages);
  ~PropertyFrame() override;

  QTabWidget* tabs() const { return m_tabs; }
  QPushButton* okButton() const { return m_ok; }
  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* applyButton() const { return m_apply; }
  // Applies every page with edits; Apply is disabled until a page changes again.
  void applyPages();

private:
  class Site;
  void pageChanged();

  std::vector<fg::IPropertyPage*> m_pages; // counted
  std::shared_ptr<Site> m_site;
  QTabWidget* m_tabs;
  QPushButton *m_ok, *m_cancel, *m_apply;
};

// Shows the frame modally; QDialog::Accepted after OK, else Rejected (also
// when the owner went, with the frame, while it was open).
int ShowPropertyFrame(QWidget* owner, int x, int y, const QString& caption, fg::Unknown* object,
                      const std::vector<fg::IPropertyPage*>& pages);

} // namespace klprop
