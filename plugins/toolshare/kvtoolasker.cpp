// The default asker of the tool modules: the toolkit's message boxes and file
// dialogs, each modal and deleted before the answer is returned.
#include "kvtoolasker.h"

#include <QFileDialog>

namespace {

class ToolkitAsker : public KVToolAsker {
public:
  QMessageBox::StandardButton ask(Kind kind, QWidget* parent, const QString& caption, const QString& text,
                                  QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton,
                                  QMessageBox::StandardButton escapeButton) override
  {
    // Indexed by Kind, so the order must match the enum: Warning is 2 and picks
    // QMessageBox::Warning.
    static const QMessageBox::Icon icons[] = {QMessageBox::Question, QMessageBox::Information,
                                              QMessageBox::Warning, QMessageBox::Critical};
    if (buttons == QMessageBox::NoButton) buttons = QMessageBox::Ok;
    QMessageBox box(icons[kind], caption, text, buttons, parent);
    // NoButton states no preference and leaves the choice to the toolkit; the same holds for the
    // escape button.
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    if (escapeButton != QMessageBox::NoButton) box.setEscapeButton(escapeButton);
    const int answer = box.exec();
    // A box closed by its title bar or by Escape without an escape button
    // answers the button the toolkit chose, or none.
    return QMessageBox::StandardButton(answer);
  }

  QString existingDirectory(QWidget* parent, const QString& caption, const QString& start) override
  {
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
  }

  QString saveFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                       const QString& dialogName) override
  {
    return fileName(parent, caption, start, filter, dialogName, QFileDialog::AcceptSave);
  }

  QString openFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                       const QString& dialogName) override
  {
    return fileName(parent, caption, start, filter, dialogName, QFileDialog::AcceptOpen);
  }

private:
  static QString fileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                          const QString& dialogName, QFileDialog::AcceptMode mode)
  {
    QFileDialog dialog(parent, caption, start, filter);
    // Must be set before exec, which returns only after the dialog has closed.
    dialog.setObjectName(dialogName);
    dialog.setAcceptMode(mode);
    // Saving may name a file that does not exist yet, while opening accepts only a single existing
    // one.
    dialog.setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted) return QString();
    // value(0) gives an empty string instead of reading past the end if the list is empty.
    return dialog.selectedFiles().value(0);
  }
};

ToolkitAsker g_toolkit;
KVToolAsker* g_asker = nullptr;

} // namespace

// The pointer is tested at each call, so a newly installed asker answers from the next call on. A
// reference kept from an earlier call still leads to the earlier asker.
KVToolAsker& KVToolAsk() { return g_asker ? *g_asker : g_toolkit; }

// Takes no ownership: whoever installed an asker must install another or null before destroying
// it, or KVToolAsk would return a dangling reference.
void KVToolAskerSet(KVToolAsker* asker) { g_asker = asker; }
