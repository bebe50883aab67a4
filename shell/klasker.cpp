// The default asker, a QMessageBox with the caller's buttons, and the file
// questions of the file commands.
#include "klasker.h"

#include "core/klcfg.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <vector>

namespace {

class BoxAsker : public KLAsker {
public:
  int ask(Kind kind, QWidget* parent, const QString& caption, const QString& text, const QStringList& buttons,
          int defaultButton, int escapeButton) override
  {
    static const QMessageBox::Icon icons[] = {QMessageBox::Question, QMessageBox::Information,
                                              QMessageBox::Warning, QMessageBox::Critical};
    QMessageBox box(icons[kind], caption, text, QMessageBox::NoButton, parent);
    const QStringList texts = buttons.isEmpty() ? QStringList{QMessageBox::tr("OK")} : buttons;
    std::vector<QPushButton*> made;
    for (const QString& t : texts) made.push_back(box.addButton(t, QMessageBox::AcceptRole));
    const int n = int(made.size());
    if (defaultButton >= 0 && defaultButton < n) box.setDefaultButton(made[size_t(defaultButton)]);
    if (escapeButton >= 0 && escapeButton < n) box.setEscapeButton(made[size_t(escapeButton)]);
    else if (n == 1) box.setEscapeButton(made[0]);
    box.exec();
    for (int i = 0; i < n; ++i)
      if (box.clickedButton() == made[size_t(i)]) return i;
    return escapeButton >= 0 && escapeButton < n ? escapeButton : (n == 1 ? 0 : -1);
  }
};

BoxAsker g_boxAsker;
KLAsker* g_asker = nullptr;

// --- file questions ------------------------------------------------------

QString toolkitOpenFile(QWidget* parent, const QString& filter)
{
  return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
}

QString toolkitSaveFile(QWidget* parent, const QString& start, const QString& filter, const QString& caption)
{
  return QFileDialog::getSaveFileName(parent, caption, start, filter);
}

KLFileDialogs g_dialogs = {toolkitOpenFile, toolkitSaveFile};

// Position of the last '.', '\', '/' or ':' of a name; -1 without one.
qsizetype lastSeparator(const QString& name)
{
  static const QRegularExpression chars(QStringLiteral("[.\\\\/:]"));
  return name.lastIndexOf(chars);
}

// The project-file question keeps the main window's texts.
QString fileQuestionText(const char* text) { return QCoreApplication::translate("ApplicationWindow", text); }

} // namespace

KLAsker& KLAsk() { return g_asker ? *g_asker : g_boxAsker; }

void KLAskerSet(KLAsker* asker) { g_asker = asker; }

void KLFileDialogsSet(const KLFileDialogs* dialogs)
{
  g_dialogs.openFile = dialogs && dialogs->openFile ? dialogs->openFile : toolkitOpenFile;
  g_dialogs.saveFile = dialogs && dialogs->saveFile ? dialogs->saveFile : toolkitSaveFile;
}

const KLFileDialogs& KLFileDialogsInForce() { return g_dialogs; }

QString KLAskProjectFileName(QWidget* parent, const QString& start, bool askOverwrite)
{
  for (;;) {
    QString name = KLFileDialogsInForce().saveFile(parent, start, QStringLiteral("Tavrin project   (*.trpf)"),
                                            fileQuestionText("Save project as"));
    if (name.isEmpty()) return QString();
    const qsizetype sep = lastSeparator(name);
    if (sep < 0 || name[sep] != QLatin1Char('.')) name += QStringLiteral(".trpf");
    if (!QFile::exists(name)) return name;
    if (askOverwrite) {
      const int answer = KLAsk().information(
          parent, QStringLiteral("Tavrin"),
          fileQuestionText("Specified file already exists\n'") + name +
              fileQuestionText("'\n\nAre you sure you want to overwrite it ?"),
          {fileQuestionText("&Overwrite"), fileQuestionText("&Cancel")}, 1, -1);
      if (answer != 0) continue;
    }
    const qsizetype dot = lastSeparator(name);
    const QString backup = (dot < 0 ? name : name.left(dot)) + QStringLiteral(".bak");
    // A name ending in ".bak" is its own backup: the save replaces it only
    // once the new project is on the disk, so the old one stays until then.
    if (backup == name) return name;
    const QByteArray from = QFile::encodeName(name);
    const QByteArray to = QFile::encodeName(backup);
    // The backup is a copy: the project stays under its name until the save
    // has replaced it, so a save that fails loses nothing.
    if (!KLSafeCopy(from.constData(), to.constData())) {
      const QString text = QStringLiteral("Could not rename existing\n'") + name + QStringLiteral("'\nto\n'") +
                           backup + QStringLiteral("'\n\n") + QString::fromLocal8Bit(strerror(errno));
      const int answer = KLAsk().information(parent, QStringLiteral("Tavrin"), text,
                                             {QStringLiteral("Co&ntinue"), QStringLiteral("&Cancel")}, 1, -1);
      return answer == 0 ? name : QString();
    }
    return name;
  }
}
