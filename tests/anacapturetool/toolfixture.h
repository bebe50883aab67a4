#pragma once
// The analog capture window over the DV tools' fake host: the simulated
// QMX 80 board offered on the layer's manual clock, a recording asker that
// also answers save-file dialogs, the browser lines the window sends, and
// helpers to reach the window's widgets and to let its engine's
// notifications arrive.
#include "command.h"
#include "slowbuild.h"
#include "fakehost.h"
#include "kvanalogcapturedlg.h"
#include "kvcapturesettings.h"
#include "kvvideoaudiosetupdlg.h"

#include "klanalog.h"
#include "klsimanalog.h"
#include "klcom.h"
#include "kldevices.h"
#include "klfiltergraph.h"
#include "klregistry.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>

#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace anatest {

using dvtest::settle;

// Ends the test with a clear message where a window or widget it needs is
// not there, instead of letting it run on through a null pointer.
struct Missing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A child of the window by object name and class; the window and the child
// must both be there.
template <class T>
T* child(QWidget* w, const char* name)
{
  if (!w) throw Missing(std::string("no window to look for ") + name + " in");
  T* c = dvtest::child<T>(w, name);
  if (!c) throw Missing(std::string("the window has no ") + T::staticMetaObject.className() + " " + name);
  return c;
}

// Answers save-file dialogs from a list (cancelled when none is left).
class Asker : public dvtest::ScriptedAsker {
public:
  std::deque<QString> saveAnswers;
  int saveDialogs = 0;
  QString saveFilter;
  QString saveFileName(QWidget*, const QString&, const QString&, const QString& filter, const QString&) override
  {
    ++saveDialogs;
    saveFilter = filter;
    if (saveAnswers.empty()) return QString();
    const QString a = saveAnswers.front();
    saveAnswers.pop_front();
    return a;
  }
  QStringList texts() const
  {
    QStringList t;
    for (const dvtest::Box& b : boxes) t << b.text;
    return t;
  }
};

// The file names handed to the browser's "Captured" folder, read while the
// line is being sent.
inline std::vector<std::string>& captured()
{
  static std::vector<std::string> c;
  return c;
}

inline int sendLine(KLInstance* i, void* key, const char* text)
{
  dvtest::Host::current()->lines.push_back({i, key, text});
  unsigned long long address = 0;
  int end = 0;
  if (std::sscanf(text, "KLBrowserAddMedia( \"Captured\", (string)(char*)0x%llX );%n", &address, &end) == 1 &&
      text[end] == 0)
    captured().push_back(reinterpret_cast<const char*>(uintptr_t(address)));
  return 1;
}

class Fixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    captured().clear();
    host.services.KLExecScriptIn = &sendLine;
    QFile::remove(iniPath());
    QFile::remove(kv::analogSettingsPath(QString::fromStdString(host.home), kv::kSetupSettingsFile));
    KVToolAskerSet(&asker);
    fg::SetClockManual(true);
    fg::OfferSimulatedDevices(true);
    fg::ClearSimulatedDevices();
    board = std::make_shared<fg::SimulatedQmx80>();
    for (const fg::SimulatedDevice& d : board->devices()) fg::AddSimulatedDevice(d);
    plain = std::make_shared<fg::SimulatedAnalogBoard>(fg::SimulatedAnalogBoard::Kind::Plain);
    for (const fg::SimulatedDevice& d : plain->devices()) fg::AddSimulatedDevice(d);
    sound = std::make_shared<fg::SimulatedAnalogAudio>();
    fg::AddSimulatedDevice(sound->device());
    dir = QString::fromStdString(tavTestHome()) + QStringLiteral("/out") + QString::fromStdString(tavRunTag());
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
  }
  void TearDown() override
  {
    // A window takes its own top-level dialogs along: the list is read
    // through guards.
    QList<QPointer<QWidget>> windows;
    for (QWidget* w : QApplication::topLevelWidgets()) windows << w;
    for (const QPointer<QWidget>& w : windows)
      if (w && qobject_cast<KVAnalogCaptureDlg*>(w.data())) delete w.data();
    settle();
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(false);
    fg::SetClockManual(false);
    KVToolAskerSet(nullptr);
    fg::SetFilterRegistryFile(std::string());
  }

  // This system's encoder filters ("Korvessa MPEG Video Encoder" and the
  // audio one) in a filter registry of this test's own, as the registration
  // program writes it (run once per process).
  void useEncoderFilters()
  {
    static std::string registered;
    if (registered.empty()) {
      const std::string file = tavTestHome() + "/encoders" + tavRunTag() + ".reg";
      for (const char* module : {"pictpress", "tonepress"}) {
        int status = -1;
        command::run(command::quoted(fg::hostDir() + "/tavregfilter") + " --registry " + command::quoted(file) + " " +
                         command::quoted(fg::hostDir() + "/filters/" + module + ".so"),
                     &status);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
          throw Missing(std::string("the registration program did not register ") + module);
      }
      registered = file;
    }
    const std::string own = dir.toStdString() + "/filters.reg";
    std::filesystem::copy_file(registered, own, std::filesystem::copy_options::overwrite_existing);
    fg::SetFilterRegistryFile(own);
  }

  QString iniPath() const
  {
    return kv::analogSettingsPath(QString::fromStdString(host.home), kv::kDeviceSettingsFile);
  }

  // Runs the tool and answers the window it opened: the one that was not
  // there before. (A window deleted earlier is no mark of an old one: the
  // new window may well be made at its address.)
  KVAnalogCaptureDlg* open()
  {
    const QWidgetList before = QApplication::topLevelWidgets();
    kvvidgrab::Run(&host.inst);
    KVAnalogCaptureDlg* w = nullptr;
    int opened = 0;
    for (QWidget* t : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<KVAnalogCaptureDlg*>(t); d && !before.contains(t)) {
        w = d;
        ++opened;
      }
    if (opened != 1) throw Missing("running the tool opened " + std::to_string(opened) + " capture windows, not one");
    settle();
    return w;
  }

  static QComboBox* combo(QWidget* w, const char* name) { return child<QComboBox>(w, name); }
  static QStringList items(QComboBox* c)
  {
    QStringList l;
    for (int i = 0; i < c->count(); ++i) l << c->itemText(i);
    return l;
  }
  // Chooses a combo item as the user does.
  static void choose(QWidget* w, const char* name, int index)
  {
    QComboBox* c = combo(w, name);
    c->setCurrentIndex(index);
    emit c->activated(index);
  }
  static int indexOf(QWidget* w, const char* name, const QString& text) { return combo(w, name)->findText(text); }
  // The window's video/audio setup dialog, opened with its button.
  static KVVideoAudioSetupDlg* openSetup(KVAnalogCaptureDlg* w)
  {
    child<QPushButton>(w, "pSetupButton")->click();
    settle();
    auto* setup = w->findChild<KVVideoAudioSetupDlg*>();
    if (!setup) throw Missing("the setup button opened no setup dialog");
    return setup;
  }
  // Chooses a video standard in the setup dialog as the user does.
  static void chooseStandard(KVVideoAudioSetupDlg* setup, const QString& name)
  {
    const int at = setup->standardCombo()->findText(name);
    if (at < 0) throw Missing("the setup dialog offers no standard " + name.toStdString());
    setup->standardCombo()->setCurrentIndex(at);
    emit setup->standardCombo()->activated(at);
  }

  // Lets the engine's notifications (queued from its event thread) arrive
  // until the condition holds, for at most five seconds of real time in a
  // plain build.
  template <class F> static bool until(F f)
  {
    QElapsedTimer t;
    t.start();
    while (!f() && t.elapsed() < tavGuardMs(5000)) {
      QCoreApplication::processEvents();
      QThread::msleep(2);
    }
    return f();
  }
  // Runs the board for that many milliseconds of the layer's clock.
  void runBoard(int ms)
  {
    for (int t = 0; t < ms; t += 40) {
      fg::AdvanceClock(40);
      board->deliverDue();
      plain->deliverDue();
      sound->deliverDue();
      QCoreApplication::processEvents();
    }
  }

  dvtest::Host host;
  Asker asker;
  std::shared_ptr<fg::SimulatedQmx80> board;
  std::shared_ptr<fg::SimulatedAnalogBoard> plain;
  std::shared_ptr<fg::SimulatedAnalogAudio> sound;
  QString dir;
};

} // namespace anatest
