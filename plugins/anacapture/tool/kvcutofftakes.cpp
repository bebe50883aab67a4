#include "kvcutofftakes.h"

#include "kvanalogcapturedlg.h"
#include "kvcapturesettings.h"
#include "kvtakerecord.h"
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

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

// The records, one file per window that captures: "<process>.<count>",
// holding the path of the take's file. A window holds a lock on its record
// for as long as its take runs; a record whose lock is free is a take's
// that the program's end cut off, whatever the number in its name (another
// machine sharing the home folder has numbers that mean nothing here, and a
// program in a sandbox may get the same one at every start). Their lines
// are those kvtakerecord.h reads.
constexpr const char* kTakesFolder = "kpx.vidgrab.takes";
using kv::kRecoveredLine;

// The window's texts, in its translation context.
QString windowText(const char* text) { return QCoreApplication::translate("KVAnalogCaptureDlg", text); }

// Writes a record's lines through the one safe writer.
bool writeRecord(const QString& record, const QList<QByteArray>& lines)
{
  KLSafeFile out(QFile::encodeName(record).constData());
  if (!out.file()) return false;
  for (const QByteArray& line : lines)
    if (std::fwrite(line.constData(), 1, size_t(line.size()), out.file()) != size_t(line.size()) ||
        std::fputc('\n', out.file()) == EOF)
      return false;
  return out.commit() == 1;
}

class CutOffTakes : public QObject {
  Q_OBJECT
public:
  CutOffTakes(KVAnalogCaptureDlg* window, KLInstance* host)
      : QObject(window), m_window(window), m_host(host),
        m_folder(kv::analogSettingsPath(KVToolHostFolder(host, 0), kTakesFolder))
  {
    // The window's own slot runs first: the group tells after the button.
    auto* record = window->findChild<QAbstractButton*>(QStringLiteral("pRecordButton"));
    if (record && record->group())
      connect(record->group(), &QButtonGroup::buttonClicked, this, [this] { takeChanged(); });
    recoverEarlierTakes();
  }

  ~CutOffTakes() override
  {
    // What the recovery did before it stopped is still handed over; the
    // user hears of it at the next opening (no box while the window goes).
    m_recovery.reset();
    take(false);
    // The window's take is over, whichever way it ended.
    forget();
  }

private:
  // One record's take under way: its lock is held until its search is told.
  struct Search {
    QString record;
    QByteArray take;                  // the path of the take's file
    QList<QByteArray> told;           // files recovered earlier, not told yet
    std::unique_ptr<KLSafeClaim> hold;
    // Its folder's file system cannot say whether its window has ended: the
    // take's files are looked at and named, the record is not touched.
    bool unsure = false;
  };

  void recoverEarlierTakes()
  {
    static const QRegularExpression name(QStringLiteral("^(\\d{1,10})\\.\\d{1,10}$"));
    const QFileInfoList records = QDir(m_folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& fi : records) {
      const QRegularExpressionMatch m = name.match(fi.fileName());
      if (!m.hasMatch()) continue;
      Search s;
      s.record = fi.absoluteFilePath();
      s.hold = std::make_unique<KLSafeClaim>(QFile::encodeName(s.record).toStdString());
      // A window's take that runs (in this program or another).
      s.unsure = s.hold->cannotSay();
      if (!s.hold->claimed() && !s.unsure) continue;
      QFile f(s.record);
      if (!f.open(QIODevice::ReadOnly)) continue;
      kv::KVTakeRecord read = kv::parseTakeRecord(f.read(kv::kTakeRecordMaxBytes));
      f.close();
      // A damaged record names no take.
      if (read.take.isEmpty()) {
        if (!s.unsure) QFile::remove(s.record);
        continue;
      }
      s.take = std::move(read.take);
      if (!s.unsure) s.told = std::move(read.told);
      const qsizetype slash = s.take.lastIndexOf('/');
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
      // The record's number names its writer's temporaries.
      const uint64_t search = m_recovery->search(s.take.left(slash).toStdString(), s.take.mid(slash + 1).toStdString(),
                                                 m.captured(1).toLongLong());
      m_searches[search] = std::move(s);
    }
  }

  // What the searches found since the last time, in the GUI thread; the
  // user hears of all of them at once, once the last is over.
  Q_INVOKABLE void takeFound() { take(true); }

  void take(bool tell)
  {
    {
      const std::lock_guard<std::mutex> g(m_inbox->lock);
      for (auto& report : m_inbox->found) m_reported.push_back(std::move(report));
      m_inbox->found.clear();
    }
    // A search's outcome is taken only with the others': a window that
    // goes before the last is over hands every one on to the next opening
    // through its record, not only those not yet taken.
    const size_t searched = size_t(std::count_if(m_reported.begin(), m_reported.end(),
                                                 [this](const auto& r) { return m_searches.count(r.first) > 0; }));
    if (tell && searched < m_searches.size()) return;
    std::vector<std::pair<uint64_t, std::vector<fg::CutOffResult>>> found;
    found.swap(m_reported);
    for (const auto& [search, results] : found) this->found(search, results, tell);
    if (!tell || !m_searches.empty() ||
        (m_recovered.isEmpty() && m_left.isEmpty() && m_notNow.isEmpty() && m_unsure.isEmpty()))
      return;
    QStringList text;
    if (!m_recovered.isEmpty())
      text << windowText("A capture that was cut off when the program ended has been recovered into:") +
                  QLatin1Char('\n') + m_recovered.join(QLatin1Char('\n'));
    if (!m_left.isEmpty())
      text << windowText("A capture that was cut off when the program ended holds frames this tool cannot recover, "
                         "or may hold some. It is left where it is:") +
                  QLatin1Char('\n') + m_left.join(QLatin1Char('\n'));
    if (!m_notNow.isEmpty())
      text << windowText("A capture that was cut off when the program ended could not be recovered now. It is left "
                         "where it is, and recovered at a later opening once it can be:") +
                  QLatin1Char('\n') + m_notNow.join(QLatin1Char('\n'));
    if (!m_unsure.isEmpty())
      text << windowText("A capture file that another computer may still be writing was found: its folder's file "
                         "system cannot say whether its writer has ended. It is left where it is:") +
                  QLatin1Char('\n') + m_unsure.join(QLatin1Char('\n'));
    m_recovered.clear();
    m_left.clear();
    m_notNow.clear();
    m_unsure.clear();
    KVToolAsk().ask(KVToolAsker::Information, m_window, windowText("Analog Capture Tool"),
                    text.join(QStringLiteral("\n\n")), QMessageBox::Ok, QMessageBox::NoButton, QMessageBox::NoButton);
  }

  // Whether a temporary of the take's writer is still beside it: left, or
  // held by a writer or a recovery.
  static bool temporaryRemains(const QByteArray& take, const QString& process)
  {
    const QFileInfo fi(QFile::decodeName(take));
    const std::string own = QFile::encodeName(fi.fileName()).toStdString();
    const QStringList names = QDir(fi.absolutePath()).entryList(QDir::Files | QDir::System | QDir::Hidden);
    return std::any_of(names.begin(), names.end(), [&](const QString& n) {
      KLSafeTempName temp;
      // A take its writer kept under its new name is finished, not left.
      return KLSafeTempName::read(QFile::encodeName(n).toStdString(), &temp) && temp.mark != KLSafeMark::Export &&
             temp.target == own && QString::number(temp.process) == process &&
             !KLSafeIsKept(QFile::encodeName(fi.absolutePath() + QLatin1Char('/') + n).constData());
    });
  }

  // What the search for one record's take found. Its record stays for as
  // long as a temporary of the take is there, or its folder is not (it may
  // come back): the take is named at every opening until it is moved or
  // removed.
  void found(uint64_t search, const std::vector<fg::CutOffResult>& results, bool tell)
  {
    const auto it = m_searches.find(search);
    if (it == m_searches.end()) return;
    Search& s = it->second;
    QList<QByteArray> recovered = s.told;
    for (const fg::CutOffResult& r : results) {
      if (r.outcome == fg::CutOffResult::Recovered) {
        for (const std::string& made : r.recovered) {
          const QByteArray file = QByteArray::fromStdString(made);
          if (m_host)
            ScriptPrintf(m_host, "KLBrowserAddMedia( \"Captured\", (string)(char*)" KL_PTR " );",
                         KL_ADDR(file.constData()));
          recovered << file;
        }
      } else if (r.outcome == fg::CutOffResult::Left && tell) {
        const QString file = QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(r.file.path)));
        // Frames it could recover, had it room to write them.
        if (r.error != 0)
          m_notNow << file + QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(r.error)) + QLatin1Char(')');
        else m_left << file;
      } else if (r.outcome == fg::CutOffResult::CannotSay && tell) {
        m_unsure << QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(r.file.path)));
      }
    }
    if (tell)
      for (const QByteArray& file : recovered) m_recovered << QDir::toNativeSeparators(QFile::decodeName(file));
    const QString process = QFileInfo(s.record).fileName().section(QLatin1Char('.'), 0, 0);
    const bool stopped = !results.empty() && results.back().outcome == fg::CutOffResult::Stopped;
    const bool keep = stopped || !QFileInfo(QFile::decodeName(s.take)).absoluteDir().exists() ||
                      temporaryRemains(s.take, process);
    if (s.unsure) {
      // Another machine's window may be at work on it.
    } else if (!keep && (tell || recovered.isEmpty())) {
      QFile::remove(s.record);
    } else if (recovered != s.told || (tell && !s.told.isEmpty())) {
      // What is not told now is told at the next opening.
      QList<QByteArray> lines{s.take};
      if (!tell)
        for (const QByteArray& file : recovered) lines << kRecoveredLine + file;
      if (!writeRecord(s.record, lines)) qWarning("kpx.vidgrab: cannot write %s", qPrintable(s.record));
    }
    m_searches.erase(it);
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
    // A name no other record has: one of an earlier run may carry this
    // program's number too.
    static int windows = 0;
    if (m_record.isEmpty()) {
      do m_record = m_folder + QStringLiteral("/%1.%2").arg(getpid()).arg(++windows);
      while (QFileInfo::exists(m_record));
    }
    // An absolute path: the record is read from any folder.
    const QByteArray path = QFile::encodeName(QFileInfo(QFile::decodeName(file)).absoluteFilePath());
    QDir().mkpath(m_folder);
    m_hold.reset();
    if (!writeRecord(m_record, {path})) {
      qWarning("kpx.vidgrab: cannot write %s", qPrintable(m_record));
      return;
    }
    m_hold = std::make_unique<KLSafeClaim>(QFile::encodeName(m_record).toStdString());
    m_recorded = file;
  }

  void forget()
  {
    if (m_recorded.isEmpty()) return;
    QFile::remove(m_record);
    m_hold.reset();
    m_record.clear();
    m_recorded.clear();
  }

  KVAnalogCaptureDlg* m_window;
  KLInstance* m_host;
  QString m_folder, m_record;
  QByteArray m_recorded;               // the take the record names
  std::unique_ptr<KLSafeClaim> m_hold; // the record's lock while the take runs
  struct Inbox {
    std::mutex lock;
    std::vector<std::pair<uint64_t, std::vector<fg::CutOffResult>>> found;
  };
  std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
  std::unique_ptr<fg::CutOffRecovery> m_recovery;
  std::map<uint64_t, Search> m_searches;
  std::vector<std::pair<uint64_t, std::vector<fg::CutOffResult>>> m_reported; // searches over, not taken yet
  QStringList m_recovered, m_left, m_notNow, m_unsure;
};

} // namespace

namespace kvvidgrab {

void WatchCutOffTakes(KVAnalogCaptureDlg* window, KLInstance* host)
{
  if (window) new CutOffTakes(window, host);
}

} // namespace kvvidgrab

#include "kvcutofftakes.moc"
