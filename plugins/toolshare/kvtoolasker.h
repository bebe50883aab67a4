#pragma once
// The questions a tool window puts to the user: its message boxes and file
// dialogs. A tool module links no host library, so it cannot reach the
// shell's asker; the tool modules share this one instead. By default it shows
// the toolkit's boxes and dialogs; tests install an asker that answers from a
// script.
//
// Each module carries its own copy of this library, so an asker installed in
// one module (or in a test program that links a module's code) answers only
// that module's questions.

#include <QMessageBox>
#include <QString>

class QWidget;

class KVToolAsker {
public:
  enum Kind { Question, Information, Warning, Critical };

  virtual ~KVToolAsker() = default;

  // A modal box with the given standard buttons (OK when none); the button
  // chosen, or when the box was closed otherwise the escape button
  // (QMessageBox::NoButton when there is none).
  virtual QMessageBox::StandardButton ask(Kind kind, QWidget* parent, const QString& caption,
                                          const QString& text, QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton defaultButton,
                                          QMessageBox::StandardButton escapeButton) = 0;
  // The chosen folder, or empty when cancelled. Only folders are shown;
  // symbolic links are resolved.
  virtual QString existingDirectory(QWidget* parent, const QString& caption, const QString& start) = 0;
  // The chosen file name, or empty when cancelled. dialogName becomes the
  // dialog's object name.
  virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& start,
                               const QString& filter, const QString& dialogName) = 0;
  virtual QString openFileName(QWidget* parent, const QString& caption, const QString& start,
                               const QString& filter, const QString& dialogName) = 0;

  QMessageBox::StandardButton information(QWidget* parent, const QString& caption, const QString& text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                          QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                          QMessageBox::StandardButton escapeButton = QMessageBox::NoButton)
  {
    return ask(Information, parent, caption, text, buttons, defaultButton, escapeButton);
  }
};

// The asker in force: the one installed last, else the toolkit's boxes and
// dialogs.
KVToolAsker& KVToolAsk();
// Installs an asker (the caller keeps it alive); null restores the default.
void KVToolAskerSet(KVToolAsker* asker);
