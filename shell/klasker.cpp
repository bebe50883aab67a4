// The default asker: a QMessageBox with the caller's buttons.
#include "klasker.h"

#include <QMessageBox>
#include <QPushButton>

#include <vector>

namespace {

class BoxAsker : public KLAsker {
public:
  int ask(Kind kind, QWidget* parent, const QString& caption, const QString& text, const QStringList& buttons,
          int defaultButton, int escapeButton) override
  {
    // Indexed by kind, so the order must match KLAsker::Kind: Question is 0, Critical is 3.
    static const QMessageBox::Icon icons[] = {QMessageBox::Question, QMessageBox::Information,
                                              QMessageBox::Warning, QMessageBox::Critical};
    QMessageBox box(icons[kind], caption, text, QMessageBox::NoButton, parent);
    const QStringList texts = buttons.isEmpty() ? QStringList{QMessageBox::tr("OK")} : buttons;
    std::vector<QPushButton*> made;
    // All buttons share one role, so the role can't tell them apart; the answer is found by
    // comparing pointers, and made keeps the caller's order for that.
    for (const QString& t : texts) made.push_back(box.addButton(t, QMessageBox::AcceptRole));
    const int n = int(made.size());
    if (defaultButton >= 0 && defaultButton < n) box.setDefaultButton(made[size_t(defaultButton)]);
    if (escapeButton >= 0 && escapeButton < n) box.setEscapeButton(made[size_t(escapeButton)]);
    else if (n == 1) box.setEscapeButton(made[0]);
    box.exec();
    for (int i = 0; i < n; ++i)
      if (box.clickedButton() == made[size_t(i)]) return i;
    // Reached when the clicked button is none of ours: with three buttons, escapeButton 2 gives 2,
    // while -1 or 3 gives -1.
    return escapeButton >= 0 && escapeButton < n ? escapeButton : (n == 1 ? 0 : -1);
  }
};

BoxAsker g_boxAsker;
KLAsker* g_asker = nullptr;

} // namespace

// Looked up on each call, so a reference kept across KLAskerSet still names the earlier asker.
KLAsker& KLAsk() { return g_asker ? *g_asker : g_boxAsker; }

void KLAskerSet(KLAsker* asker) { g_asker = asker; }
