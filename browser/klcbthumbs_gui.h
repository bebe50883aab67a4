#pragma once
// Thumbnails of browser items: still icons, 16 x 16 media-type icons and
// small animated icons of effects and clips, built lazily off the GUI thread
// by each tree's builder. Its threads make images only and post them to the
// GUI thread, which turns them into pixmaps and sets them on the items.

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <memory>
#include <mutex>

struct KLCBItem;
struct KLMedia;
class KLCBTree;

// An animated icon: up to 15 frames, played forward then back for
// transitions, looped otherwise.
class KLSmallMovie : public QObject {
  Q_OBJECT
public:
  static constexpr int kMaxFrames = 15;
  KLSmallMovie() = default;
  // A copy with copies of all frames, the same size, rate, count, full flag
  // and current index; its step starts at +1.
  KLSmallMovie* copy() const;

  int frameCount() const { return int(frames.size()); }
  // The frame at the current index as a pixmap (converted once per index);
  // null when there is no frame there.
  QPixmap currentPixmap();
  void step();
  void setTarget(QWidget* target);

  QPointer<QWidget> target;
  QTimer timer;
  bool full = false;
  bool pingPong = false;
  int fps = 10;
  int stepBy = 1;
  int index = 0;
  int width = 0, height = 0;
  QVector<QImage> frames; // top row first

public slots:
  void showNextFrame();

private:
  QPixmap m_cached;
  int m_cachedIndex = -1;
};

// The still icon as an image, for any thread: 1 when made, 0 for an item no
// rule covers. Reads the item's kind, class, media and clip only.
int KLItemIconImage(KLCBItem* item, int w, int h, QImage* out);
// Builds the item's still icon on the GUI thread: 2 when it was built
// already, 1 when built, 0 for an item no rule covers.
int KLItemIconBuild(KLCBItem* item, int w, int h);
// Renders the animated icon's frames (any thread); false when the item has
// none or the render failed.
bool KLItemMovieFrames(KLCBItem* item, int w, int h, QVector<QImage>* frames, bool* pingPong);
// Builds the item's animated icon on the GUI thread: 1 when it has one.
int KLItemMovieBuild(KLCBItem* item, int w, int h);
// The 16 x 16 media-type icon, as an image (any thread; it probes a media
// not probed yet) and as a pixmap (GUI thread; the plain media picture for a
// media not probed yet, which the icon builder's probe replaces).
QImage mediaIconImage(KLMedia* media);
QPixmap mediaIconPixmap(KLMedia* media);
// Finds the format and streams of a media that has none yet (any thread;
// it may read the whole file). The stored path keeps its macros.
void KLCBProbeMedia(KLMedia* media);

// What a tree shares with its icon workers: the tree's lock and, while the
// tree lives, the tree. A worker may outlive the tree by one unit of work.
struct KLIconShared;

class KLIconWorker;

// The icon builder of one tree. Its work runs on a thread "tavicons" at low
// priority; the GUI never waits for it. A restart tells the running thread
// to stop and starts a new one: the old one ends after its current unit
// (a long file may take minutes to read, and no read can be cut short),
// hands its pictures over, and is deleted once it has ended. Only shut-down
// joins the threads, before the render engine they draw effect icons with
// goes; it tells a read under way to give up at its next block first
// (core/klthreadstop.h), so that its wait does not grow with the file.
class KLIconBuilder {
public:
  explicit KLIconBuilder(KLCBTree* tree);
  ~KLIconBuilder();
  KLIconBuilder(const KLIconBuilder&) = delete;
  KLIconBuilder& operator=(const KLIconBuilder&) = delete;

  // The tree's lock; it outlives the tree while a thread still holds it.
  std::recursive_mutex* treeLock() const;
  // The tree goes: no thread reaches it any more.
  void forgetTree();

  void begin();
  // Tells the thread to stop; never waits for it.
  void stop();
  // Stops for good and joins every thread of this tree (shut-down only); a
  // reader that asks gives up its read at its next block.
  void halt();
  // Waits until the running thread has run out of work by itself, and the
  // threads told to stop before it have ended (tests).
  void finish();
  bool running() const;
  bool isRunning() const { return running(); }
  bool isFinished() const { return !running(); }

  // Applies a posted hand-over on the GUI thread (the tree forwards events);
  // false for events that are not the builder's.
  static bool deliver(QEvent* e);
  // Whether a completion event comes from the thread running now: one from
  // a thread told to stop is dropped.
  bool completionIsCurrent(QEvent* e) const;
  // Whether a thread is reading the file of the item's still now; tree lock
  // held. Whoever would read it on the GUI thread leaves it to that thread.
  bool reading(KLCBItem* item) const;
  // What identifies an item's pictures across a re-read of its bin: items
  // with equal keys show the same pictures. Empty for items without any.
  // Tree lock held.
  static QByteArray pictureKey(KLCBItem* item);

private:
  std::shared_ptr<KLIconShared> m_shared;
  KLIconWorker* m_worker = nullptr;
  quint64 m_generation = 0;
};
