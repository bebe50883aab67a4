#include "kvcutofftakes.h"

#include "kvanalogcapturedlg.h"
#include "kvcapturesettings.h"
#include "kvtoolasker.h"
#include "kvtoolhost.h"

#include "kldvsplitwriter.h"
#include "klsafefile.h"
#include "klscriptprintf.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

// The records, one file per window that captures: "<process>.<count>",
// holding the path of the take's file.
constexpr const char* kTakesFolder = "kpx.vidgrab.takes";

// The window's texts, in its translation context.
QString windowText(const char* text) { return QCoreApplication::translate("KVAnalogCaptureDlg", text); }

class CutOffTakes : public QObject {
  Q_OBJECT
public:
  CutOffTakes(KVAnalogCaptureDlg* window, KLInstance* host)
      : QObject(window), m_window(window), m_host(host),
        m_folder(kv::analogSettingsPath(KVToolHostFolder(host, 0), kTakesFolder))
  {
    static int windows = 0;
    m_record = m_folder + QStringLiteral("/%1.%2").arg(getpid()).arg(++windows);
    // The window's own slot runs first: the group tells after the button.
    auto* record = window->findChild<QAbstractButton*>(QStringLiteral("pRecordButton"));
    if (record && record->group())
      connect(record->group(), &QButtonGroup::buttonClicked, this, [this] { takeChanged(); });
    recoverEarlierTakes();
  }

  ~CutOffTakes() override
  {
    // What the recovery did before it stopped is still handed over and
    // told, though the window is going.
    m_recovery.reset();
    take(nullptr, true);
    // The window's take is over, whichever way it ended.
    forget();
  }

private:
  void recoverEarlierTakes()
  {
    static const QRegularExpression name(QStringLiteral("^(\\d{1,10})\\.\\d{1,10}$"));
    const QFileInfoList records = QDir(m_folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& fi : records) {
      const QRegularExpressionMatch m = name.match(fi.fileName());
      if (!m.hasMatch()) continue;
      const long long pid = m.captured(1).toLongLong();
      if (!fg::ProcessGone(pid)) continue;
      QFile f(fi.absoluteFilePath());
      const QByteArray path = f.open(QIODevice::ReadOnly) ? f.readLine().trimmed() : QByteArray();
      f.close();
      const int slash = path.lastIndexOf('/');
      if (slash < 0) {
        QFile::remove(fi.absoluteFilePath());
        continue;
      }
      if (!m_recovery)
        m_recovery = std::make_unique<fg::CutOffRecovery>(
            [this, inbox = m_inbox](uint64_t search, const std::vector<fg::CutOffResult>& results) {
              {
                const std::lock_guard<std::mutex> g(inbox->lock);
                inbox->found.emplace_back(search, results);
              }
              // By name: no functor of ours crosses Qt's queue, which the
              // race checker cannot see through.
              QMetaObject::invokeMethod(this, "takeFound", Qt::QueuedConnection);
            });
      const uint64_t search =
          m_recovery->search(path.left(slash).toStdString(), path.mid(slash + 1).toStdString(), pid);
      m_searches[search] = fi.absoluteFilePath();
    }
  }

  // What the searches found since the last time, in the GUI thread; the
  // user hears of all of them at once, once the last is over (or the
  // window goes).
  Q_INVOKABLE void takeFound() { take(m_window, false); }

  void take(QWidget* parent, bool last)
  {
    std::vector<std::pair<uint64_t, std::vector<fg::CutOffResult>>> found;
    {
      const std::lock_guard<std::mutex> g(m_inbox->lock);
      found.swap(m_inbox->found);
    }
    for (const auto& [search, results] : found) this->found(search, results);
    if ((!m_searches.empty() && !last) || (m_recovered.isEmpty() && m_left.isEmpty())) return;
    QStringList text;
    if (!m_recovered.isEmpty())
      text << windowText("A capture that was cut off when the program ended has been recovered into:") +
                  QLatin1Char('\n') + m_recovered.join(QLatin1Char('\n'));
    if (!m_left.isEmpty())
      text << windowText("A capture that was cut off when the program ended holds frames this tool cannot recover, "
                         "or may hold some. It is left where it is:") +
                  QLatin1Char('\n') + m_left.join(QLatin1Char('\n'));
    m_recovered.clear();
    m_left.clear();
    KVToolAsk().ask(KVToolAsker::Information, parent, windowText("Analog Capture Tool"),
                    text.join(QStringLiteral("\n\n")), QMessageBox::Ok, QMessageBox::NoButton, QMessageBox::NoButton);
  }

  // What the search for one record's take found: unless it stopped first,
  // its record has done its work.
  void found(uint64_t search, const std::vector<fg::CutOffResult>& results)
  {
    const auto it = m_searches.find(search);
    if (it == m_searches.end()) return;
    if (results.empty() || results.back().outcome != fg::CutOffResult::Stopped) QFile::remove(it->second);
    m_searches.erase(it);
    for (const fg::CutOffResult& r : results) {
      if (r.outcome == fg::CutOffResult::Recovered) {
        const QByteArray file = QByteArray::fromStdString(r.recovered);
        if (m_host)
          ScriptPrintf(m_host, "KLBrowserAddMedia( \"Captured\", (string)(char*)" KL_PTR " );", KL_ADDR(file.constData()));
        m_recovered << QDir::toNativeSeparators(QFile::decodeName(file));
      } else if (r.outcome == fg::CutOffResult::Left) {
        m_left << QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(r.file.path)));
      }
    }
  }

  // After each press of record or stop: a take that runs has its record,
  // none otherwise.
  void takeChanged()
  {
    const QByteArray file = m_window->capturing() ? m_window->actualFileName() : QByteArray();
    if (file.isEmpty()) {
      forget();
      return;
    }
    if (file == m_recorded) return;
    // An absolute path: the record is read from any folder.
    const QByteArray path = QFile::encodeName(QFileInfo(QFile::decodeName(file)).absoluteFilePath());
    QDir().mkpath(m_folder);
    KLSafeFile out(QFile::encodeName(m_record).constData());
    if (!out.file() || std::fwrite(path.constData(), 1, size_t(path.size()), out.file()) != size_t(path.size()) ||
        std::fputc('\n', out.file()) == EOF || out.commit() != 1) {
      qWarning("kpx.vidgrab: cannot write %s", qPrintable(m_record));
      return;
    }
    m_recorded = file;
  }

  void forget()
  {
    if (m_recorded.isEmpty()) return;
    QFile::remove(m_record);
    m_recorded.clear();
  }

  KVAnalogCaptureDlg* m_window;
  KLInstance* m_host;
  QString m_folder, m_record;
  QByteArray m_recorded; // the take the record names
  struct Inbox {
    std::mutex lock;
    std::vector<std::pair<uint64_t, std::vector<fg::CutOffResult>>> found;
  };
  std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
  std::unique_ptr<fg::CutOffRecovery> m_recovery;
  std::map<uint64_t, QString> m_searches; // search, and the record of its take
  QStringList m_recovered, m_left;
};

} // namespace

namespace kvvidgrab {

void WatchCutOffTakes(KVAnalogCaptureDlg* window, KLInstance* host)
{
  if (window) new CutOffTakes(window, host);
}

} // namespace kvvidgrab

#include "kvcutofftakes.moc"
