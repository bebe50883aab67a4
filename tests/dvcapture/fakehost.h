#pragma once
// A fake host for the DV tools: a tool-run instance whose script lines are
// recorded, whose folders are the test's home and program folders and whose
// main window is a widget the test chooses; an asker that records the boxes
// and file dialogs and answers from lists; and the helpers of the window
// tests (deferred deletions, screenshots, modal windows, children by name).
#include "kvtoolasker.h"
#include "sdk/klsdk.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace dvtest {

struct Line {
  KLInstance* inst;
  void* key;
  std::string text;
};

// A file handed to the media browser.
struct Media {
  std::u16string folder, file;
};

struct Host {
  static Host*& current()
  {
    static Host* h = nullptr;
    return h;
  }

  KLHostServices services{};
  KLInstance inst{};
  std::vector<Line> lines;
  // What the browser received through a tool's hand-off line.
  std::vector<Media> media;
  std::string home = tavTestHome();
  std::string program = tavTestHome();
  QWidget* mainWindow = nullptr;

  Host()
  {
    current() = this;
    services.KLExecScriptIn = [](KLInstance* i, void* key, const char* text) {
      current()->lines.push_back({i, key, text});
      current()->browserAddMedia(text);
      return 1;
    };
    services.KLGetFolder = [](KLInstance*, int which, char* buffer, int size) {
      const std::string& f = which == 1 ? current()->program : current()->home;
      if (!buffer || size < 384) return 384;
      std::snprintf(buffer, size_t(size), "%s", f.c_str());
      return int(f.size());
    };
    services.KLGetWindowHandle = [](KLInstance*, int which) -> uintptr_t {
      QWidget* w = current()->mainWindow;
      return which == 0 && w ? uintptr_t(w->winId()) : 0;
    };
    inst.HostName = KL_HOST_NAME;
    inst.HostVersion = KL_HOST_VERSION;
    inst.Services = &services;
    inst.Context = &inst.CallContext;
    inst.CallContext.Kind = KL_CALL_TOOL;
    std::strcpy(inst.Language, "EN");
    inst.Width = 320;
    inst.Height = 240;
    inst.PixelAspect = 1.0;
  }
  ~Host() { current() = nullptr; }

  // Runs the hand-off line as the host's script would while the line is
  // being sent: reads the two 16-bit texts at their addresses, records them
  // and stores 1 into the result.
  void browserAddMedia(const char* text)
  {
    unsigned long long result = 0, folder = 0, file = 0;
    int end = 0;
    if (std::sscanf(text, "*(int *)0x%llX = KLBrowserAddMedia( (word *)0x%llX, (word *)0x%llX );%n", &result,
                    &folder, &file, &end) != 3 ||
        text[end] != 0)
      return;
    media.push_back({reinterpret_cast<const char16_t*>(uintptr_t(folder)),
                     reinterpret_cast<const char16_t*>(uintptr_t(file))});
    *reinterpret_cast<int*>(uintptr_t(result)) = 1;
  }

  std::vector<std::string> texts() const
  {
    std::vector<std::string> t;
    for (const Line& l : lines) t.push_back(l.text);
    return t;
  }
};

struct Box {
  KVToolAsker::Kind kind;
  QWidget* parent;
  QString caption, text;
  QMessageBox::StandardButtons buttons;
};

class ScriptedAsker : public KVToolAsker {
public:
  std::vector<Box> boxes;
  QMessageBox::StandardButton answer = QMessageBox::Ok;

  QMessageBox::StandardButton ask(Kind kind, QWidget* parent, const QString& caption, const QString& text,
                                  QMessageBox::StandardButtons buttons, QMessageBox::StandardButton,
                                  QMessageBox::StandardButton) override
  {
    boxes.push_back({kind, parent, caption, text, buttons});
    return answer;
  }
  // What the folder dialog answers (cancelled when empty).
  QString folderAnswer;
  QString existingDirectory(QWidget*, const QString&, const QString&) override { return folderAnswer; }
  QString saveFileName(QWidget*, const QString&, const QString&, const QString&, const QString&) override
  {
    return QString();
  }
  // Each open-file dialog is recorded and answers the next of openAnswers
  // (cancelled when none is left).
  struct FileDialog {
    QWidget* parent;
    QString caption, start, filter, name;
  };
  std::vector<FileDialog> fileDialogs;
  std::deque<QString> openAnswers;
  QString openFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                       const QString& name) override
  {
    fileDialogs.push_back({parent, caption, start, filter, name});
    if (openAnswers.empty()) return QString();
    const QString answer = openAnswers.front();
    openAnswers.pop_front();
    return answer;
  }
};

// Runs the deletions that closing windows asked for.
inline void settle()
{
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Saves what a person would see of the widget as a PNG: into $TAV_SHOT_DIR
// when it is set, else into the test's home. The picture must not be empty.
inline void saveShot(QWidget* w, const char* name)
{
  QString dir = qEnvironmentVariable("TAV_SHOT_DIR");
  if (dir.isEmpty()) dir = QString::fromStdString(tavTestHome());
  const QImage shot = w->grab().toImage();
  EXPECT_FALSE(shot.isNull()) << name;
  EXPECT_TRUE(shot.save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"))) << name;
}

// Runs act on the modal window once it is up, while the caller waits in the
// window's own event loop.
inline void whenModal(const std::function<void(QWidget*)>& act)
{
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    act(modal);
  });
  poll->start(10);
}

// A child of the window by object name and class.
template <class T>
T* child(QWidget* w, const char* name)
{
  return w->findChild<T*>(QLatin1String(name));
}

} // namespace dvtest
