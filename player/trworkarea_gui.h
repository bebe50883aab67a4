#pragma once
// The picture area of the preview window: the current frame (or the preview
// message) inside the frame outline, fitted, sized, zoomed and panned by the
// user, with the safe-frame and limit marks, the preview's context menu and
// drops from the browser and the timeline.

#include <QFrame>
#include <QMutex>

#include <atomic>
#include <cstdint>

class QImage;
class QMenu;
struct KLDNDData;

// Display flags of the work area, kept in the preview state chunk.
enum : uint32_t {
  TR_SHOW_PICTURE = 1,
  TR_SHOW_OUTLINE = 2,
  TR_SHOW_LIMITS = 32,
  TR_SHOW_ALPHA = 64,
  TR_DISPLAY_DEFAULT = 55,
};

// Mouse modes of the owner.
enum : int { TR_MOUSE_PLAIN = 0, TR_MOUSE_PAN = 1, TR_MOUSE_PANNING = 2, TR_MOUSE_REGION = 3, TR_MOUSE_DRAGGING = 4 };

// What the work area reads of the window it belongs to: mouse and safe-frame
// modes, the frame size and aspects, the marks of the current time and the
// message shown without a picture. The preview window is one; tests give
// their own.
class TRWorkAreaOwner {
public:
  virtual ~TRWorkAreaOwner() = default;

  // Taken by the mouse handlers, which read and move the view.
  QMutex mutex;
  int mouseMode = TR_MOUSE_PAN;
  int previousMouseMode = TR_MOUSE_PLAIN;
  int safeFrameMode = 0;        // 0 none, 1 edge lines, 2 safe-area marks
  uint32_t timeFlags = 0;       // bit 0 clip starts, 1 clip ends, 2 In point, 3 frame before Out
  uint32_t frameWidth = 320;
  uint32_t frameHeight = 240;
  double pixelAspect = 1.0;
  double imageAspect = 0.75;
  char message[512] = {};
  // Read by threads that announce corrections.
  std::atomic<bool> playing{false};

  // A timeline's video track is shown: the mouse may move the view.
  virtual bool hasRenderTrack() const = 0;
  // The timeline window has a current timeline: the context menu exists.
  virtual bool hasCurrentTimeline() const = 0;
  // The narrowest the window may become (the trim bar's minimum width).
  virtual int minimumWindowWidth() const = 0;
  // A dropped record goes to the current time of the current timeline.
  virtual void placeOnCursor(const KLDNDData& record) = 0;
  // The context menu's "&Export..." and "&Settings...".
  virtual void exportDialog() = 0;
  virtual void settingsDialog() = 0;
};

class TRWorkArea : public QFrame {
  Q_OBJECT
public:
  TRWorkArea(TRWorkAreaOwner* owner, QWidget* parent);
  ~TRWorkArea() override;

  // Held while the picture area is painted.
  QMutex mutex;
  TRWorkAreaOwner* owner;
  // The picture to show, rows bottom-up, owned by the frame cache; null
  // shows the owner's message.
  const QImage* image = nullptr;
  uint32_t displayFlags = TR_DISPLAY_DEFAULT;
  // Placement of the picture in the frame, frame pixels, y from the bottom.
  int32_t sourceX = 0, sourceY = 0, sourceWidth = 320, sourceHeight = 240;
  // Visible part of the frame: x 0..1, y 0..imageAspect upwards.
  double viewX0 = 0, viewX1 = 1, viewY0 = 0, viewY1 = 0.75;
  double cursorX = 0.5, cursorY = 0.375;
  int32_t pictureRect[4] = {0, 0, 0, 0};
  int32_t areaX0 = 0, areaX1 = 0, areaY0 = 0, areaY1 = 0;
  double shownX0 = 0, shownY0 = 0, shownX1 = 1, shownY1 = 0.75;
  int32_t pressX = 0, pressY = 0, lastX = 0, lastY = 0;
  int dragging = 0;

  // Shows a frame cache picture placed at (x, y, w, h) of the frame, or the
  // message when null. The caller repaints. A picture already turned top-down
  // and opaque (a playback frame) is drawn as it stands.
  void setPicture(const QImage* picture, int x, int y, int w, int h, bool topDown = false);
  bool pictureTopDown = false;
  void dropPicture() { setPicture(nullptr, 0, 0, 0, 0); }

  // Display modes: 0 fit, 1 1:1, 2 1:2. The two sizes resize the window.
  void setDisplayMode(int mode);
  // With Alt the window is sized for the frame at its pixel aspect.
  void zoomBox(bool alt);
  void zoomIn();
  void zoomOut();
  void setMouseMode(int mode);
  // The context menu as it stands now; null without a current timeline.
  QMenu* buildMenu();
  void showMenu(const QPoint& globalPos);

  // Paints the frame area (without picture when image is null) as the paint
  // event does; playback draws its pictures over pictureRect.
  void paintArea(QPainter& p);

protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

private:
  void normalise();
  void fitView(double aspect);
  void resizeWindowFor(int width, int height);
  void viewPoint(int mx, int my, double& x, double& y) const;
};
