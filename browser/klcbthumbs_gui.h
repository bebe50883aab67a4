#pragma once
// Thumbnails of browser items: still icons, 16 x 16 media-type icons and
// small animated icons of effects and clips, built lazily by one low-priority
// thread per tree. The thread makes images only and posts them to the GUI
// thread, which turns them into pixmaps and sets them on the items.

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <atomic>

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
// The 16 x 16 media-type icon, as an image (any thread) and as a pixmap.
QImage mediaIconImage(KLMedia* media);
QPixmap mediaIconPixmap(KLMedia* media);

// The icon builder of one tree (thread "tavicons"). Its tree stops it; one
// still running when the application object goes is joined then.
class KLIconBuilder : public QThread {
  Q_OBJECT
public:
  explicit KLIconBuilder(KLCBTree* tree);
  ~KLIconBuilder() override;
  void stop();
  // Waits until the builder has run out of work by itself.
  void finish();
  bool running() const { return m_running; }
  void begin();
  // Applies a posted hand-over on the GUI thread (the tree forwards events).
  static bool deliver(QEvent* e);

protected:
  void run() override;

private:
  bool pass();
  KLCBTree* m_tree;
  std::atomic<bool> m_running{false};
};
