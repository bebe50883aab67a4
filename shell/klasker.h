#pragma once
// Message boxes and modal questions of the shell go through one asker, so
// that tests can answer them without a window. The default asker shows a
// QMessageBox; a test installs its own and records what was asked.

#include <QString>
#include <QStringList>

class QWidget;

class KLAsker {
public:
  enum Kind { Question, Information, Warning, Critical };

  virtual ~KLAsker() = default;

  // Shows a modal box of the given kind with the button texts in order (a
  // single "OK" when none are given) and returns the index of the button the
  // user chose; the escape button's index when the box was closed otherwise,
  // -1 when it has none.
  virtual int ask(Kind kind, QWidget* parent, const QString& caption, const QString& text,
                  const QStringList& buttons, int defaultButton, int escapeButton) = 0;

  int question(QWidget* parent, const QString& caption, const QString& text, const QStringList& buttons,
               int defaultButton = 0, int escapeButton = -1)
  {
    return ask(Question, parent, caption, text, buttons, defaultButton, escapeButton);
  }
  int information(QWidget* parent, const QString& caption, const QString& text,
                  const QStringList& buttons = {}, int defaultButton = 0, int escapeButton = -1)
  {
    return ask(Information, parent, caption, text, buttons, defaultButton, escapeButton);
  }
  int warning(QWidget* parent, const QString& caption, const QString& text, const QStringList& buttons = {},
              int defaultButton = 0, int escapeButton = -1)
  {
    return ask(Warning, parent, caption, text, buttons, defaultButton, escapeButton);
  }
  int critical(QWidget* parent, const QString& caption, const QString& text, const QStringList& buttons = {},
               int defaultButton = 0, int escapeButton = -1)
  {
    return ask(Critical, parent, caption, text, buttons, defaultButton, escapeButton);
  }
};

// The asker in force: the one installed last, else the QMessageBox asker.
KLAsker& KLAsk();
// Installs an asker (the caller keeps it alive); null restores the default.
void KLAskerSet(KLAsker* asker);
