#pragma once
// The export run: the job hands an output format's saver the output media
// description and the two pull callbacks, and the progress window shows
// each pull. The saver and its pulls run on the job's own thread at the
// program's normal priority; the GUI thread only paints the progress the
// pulls post (event 335577) and passes Stop on, so the window stays live
// throughout, the file's flush and commit at the end included.

#include "core/klmedia.h"
#include "sdk/klsdk.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>

class KLBackgroundRender;
class QLabel;
class QProgressBar;
class QPushButton;
struct KLOutputFormatEntry;
struct KLOutputPreset;
struct KLTrack;

// The picture area: a copy of the last frame, top row first, shared by
// setPicture (on the export's thread) and the paint handler under the mutex.
class KLRIPImageArea : public QFrame {
  Q_OBJECT
public:
  explicit KLRIPImageArea(QWidget* parent);
  ~KLRIPImageArea() override;
  void setPicture(const KLPicture* picture);

  QMutex mutex;
  QImage image;

protected:
  void paintEvent(QPaintEvent* event) override;
};

class KLRIPWindow : public QDialog {
  Q_OBJECT
public:
  explicit KLRIPWindow(QWidget* parent);

  // Any thread. Slots 0..4; any other number is slot 5.
  void setText(const QString& text, int slot);
  // The slot's text as last set, from any thread.
  QString text(int slot) const;
  void setFraction(double f);
  void setPicture(const KLPicture* picture);
  // Once per pull: the elapsed and remaining times in slot 5. The seconds
  // since the previous pull come from the clock (started at reset), or from
  // the caller.
  void updateTimes();
  void updateTimes(double seconds);
  // Asks for the changes to be shown (event 335577); any thread.
  void post();
  // Clears the clock, the times and the texts for a new export.
  void reset();

  // Set by the GUI thread, read by the export's (std::atomic_ref).
  int stopRequested = 0;
  double remaining = 0;
  double elapsed = 0;
  double secondsPerStep = 0;
  double accumulated = 0;
  double fraction = 0;
  // The texts, their change flags and the fraction are written by the
  // export's thread and shown by the GUI thread: under textLock.
  mutable QMutex textLock;
  QString texts[6];
  int changed[6] = {};
  int totalSteps = 100;
  QProgressBar* progressBar = nullptr;
  QLabel* labels[6] = {};
  QPushButton* stopButton = nullptr;
  KLRIPImageArea* imageArea = nullptr;
  QElapsedTimer clock;
  QElapsedTimer pictureClock; // when the area last took a picture
  QElapsedTimer refreshClock; // when the labels last showed the texts
  QTimer refreshLater;        // shows what a refresh held back
  std::atomic<bool> pending{false}; // a refresh event is posted or held back
  int steps = 0;

public slots:
  void stoprender();

protected:
  bool event(QEvent* e) override;

private:
  void refresh();
};

// "1 second " and "1 second" for the elapsed and the remaining time.
QString KLRIPTimeText(double seconds, bool elapsed);

class KLExportJob : public QThread {
  Q_OBJECT
public:
  KLExportJob();
  ~KLExportJob() override;

  // Clears and fills the media description for the preset (flags, file name,
  // frame and sound settings) over [start, end]: the name gets "." (unless it
  // ends with one) and the format's extension.
  void prepare(KLOutputFormatEntry* format, KLTrack* track, const KLOutputPreset* preset, double start, double end);
  // Runs one export to completion: the saver works on the job's thread
  // while the calling (GUI) thread goes on with its events and shows the
  // progress; returns once the saver has returned and the messages are given.
  void execute();

  static KLPicture* ExportVideoGetFrame(KLInstance* ctx, void* job, double t);
  static KLSound* ExportAudioGetSegment(KLInstance* ctx, void* job, double t0, double t1);

  // Made over the window active at the first export (the export dialog, as a
  // rule), which may go before the job: the pointer lets go with it.
  QPointer<KLRIPWindow> progressWindow;
  KLTrack* track = nullptr;
  KLMedia media{};
  KLInstance instance{};
  KLOutputPreset* preset = nullptr; // owned copy
  KLOutputFormatEntry* format = nullptr;
  KLBackgroundRender* frameCache = nullptr;
  // What the last export ended with: "Export complete", "Export cancelled"
  // or "Export failed.".
  QString status;
  // What the pulls of the running export gave: the frames up to the last
  // one given (a picture or a handed-over frame), and where the sound the
  // savers took ends. A stopped export's file holds that much.
  int64_t framesGiven = 0;
  double soundGiven = 0;

protected:
  // The job's thread: the saver and its pulls.
  void run() override;

private:
  // Calls the saver the preset's streams and the format choose; false when
  // none fits.
  bool save(bool video, bool audio);
  // Runs fn on the job's thread while this thread's events go on.
  void beside(const std::function<void()>& fn);
  void sequenceLoop();
  // Notes the frame at t as given to the saver.
  void given(double t);
  // The end of the last frame given.
  double framesEnd() const;
  QString heldText() const;

  std::function<void()> work;
  // The window the running export's pulls report to.
  KLRIPWindow* window = nullptr;
  // The host's services as the saver gets them: those that touch widgets
  // are called on the GUI thread.
  KLHostServices services{};
};

// The program's one job, made on first use.
KLExportJob* KLExportJobGlobal();
