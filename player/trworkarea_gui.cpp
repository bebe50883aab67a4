/*
 * Shows a frame in a scrollable, zoomable area and turns mouse and drop actions into view changes
 * or calls to the owner. The view is a rectangle in frame units: x runs from 0 to 1 across the
 * frame, y from 0 at the bottom up to the image aspect. Zooming, panning and region dragging
 * change only this wanted view; painting widens it to the widget's shape, and mouse positions are
 * converted back through that widened rectangle. The area's own mutex covers the picture and the
 * widget bounds, while the owner's mutex is held by the press, move and release handlers.
 */
#include "trworkarea_gui.h"

#include "shell/klprefs.h"
#include "shell/klshellutil.h"
#include "timeline/kldndobject.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// The "[" and "]" marks of a clip's first and last frame, made once.
const QImage& clipMark(bool end)
{
  // Each mark is an upright with two ticks of five pixels: at x 5 with ticks to 10 for the start,
  // at x 10 with ticks back to 5 for the end.
  static const std::array<QImage, 2> marks = [] {
    std::array<QImage, 2> m;
    for (int i = 0; i < 2; i++) {
      m[i] = QImage(16, 16, QImage::Format_RGB32);
      m[i].fill(Qt::black);
      QPainter p(&m[i]);
      p.setPen(QColor(0xF0, 0xF0, 0xF0));
      const int x = i == 0 ? 5 : 10, tip = i == 0 ? 10 : 5;
      p.drawLine(x, 2, x, 13);
      p.drawLine(x, 2, tip, 2);
      p.drawLine(x, 13, tip, 13);
    }
    return m;
  }();
  return marks[end ? 1 : 0];
}

// The picture with every pixel's colour bytes set to its alpha byte; the
// bytes are read as they stand, whatever the image claims of its alpha.
QImage alphaView(const QImage& src)
{
  // Works on a copy, so the caller's picture keeps its colours. Pixels are read as 32-bit words
  // with alpha in the top byte: 0x80FF0000 becomes 0xFF808080.
  QImage out = src.copy();
  for (int y = 0; y < out.height(); y++) {
    auto* row = reinterpret_cast<uint32_t*>(out.scanLine(y));
    for (int x = 0; x < out.width(); x++) {
      const uint32_t a = row[x] >> 24;
      row[x] = 0xFF000000u | a << 16 | a << 8 | a;
    }
  }
  return out;
}

// The picture with its alpha bytes set opaque: the preview shows colour
// where a frame is transparent, and a surface that keeps alpha would
// otherwise show those pixels black.
QImage opaqueView(const QImage& src)
{
  QImage out = src.copy();
  for (int y = 0; y < out.height(); y++) {
    auto* row = reinterpret_cast<uint32_t*>(out.scanLine(y));
    for (int x = 0; x < out.width(); x++) row[x] |= 0xFF000000u;
  }
  return out;
}

} // namespace

// The owner's frame size and aspect are read here, so they must be set before the area is made.
// The owner is kept as a pointer and must outlive the area's use.
TRWorkArea::TRWorkArea(TRWorkAreaOwner* o, QWidget* parent) : QFrame(parent), owner(o)
{
  setObjectName(QStringLiteral("area"));
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setLineWidth(2);
  setMinimumSize(120, 90);
  // Moves without a button must arrive too, since they set the cursor point that zooming centres
  // on.
  setMouseTracking(true);
  setAcceptDrops(true);
  viewY1 = owner->imageAspect;
  cursorY = owner->imageAspect / 2;
  sourceWidth = int(owner->frameWidth);
  sourceHeight = int(owner->frameHeight);
}

TRWorkArea::~TRWorkArea() = default;

// Keeps the pointer, not a copy: the image must stay alive until another call replaces it. The
// lock makes a swap wait for a paint under way. A null picture leaves the source rectangle as it
// was, so the background still fills the same place. No repaint is requested here.
void TRWorkArea::setPicture(const QImage* picture, int x, int y, int w, int h, bool topDown)
{
  QMutexLocker lock(&mutex);
  image = picture;
  pictureTopDown = picture && topDown;
  if (picture) {
    sourceX = x;
    sourceY = y;
    sourceWidth = w;
    sourceHeight = h;
  }
}

void TRWorkArea::fitView(double aspect)
{
  viewX0 = 0;
  viewX1 = 1;
  viewY0 = 0;
  viewY1 = aspect;
}

void TRWorkArea::resizeWindowFor(int width, int height)
{
  // The window keeps the space it has around the area: with a window 800 wide and an area 780
  // wide, asking for 640 gives a window of 660, or the owner's minimum if that is larger. An area
  // that is itself the window is left alone.
  QWidget* w = window();
  if (w == this) return;
  const int newWidth = std::max(w->width() - this->width() + width, owner->minimumWindowWidth());
  const int newHeight = w->height() - this->height() + height;
  w->resize(newWidth, newHeight);
}

void TRWorkArea::setDisplayMode(int mode)
{
  // Every mode fits the whole frame; only 1 and 2 also resize the window, dividing the frame size
  // by the mode. A 1920 x 1080 frame in mode 2 asks for 960 x 540.
  fitView(owner->imageAspect);
  if (mode == 1 || mode == 2)
    resizeWindowFor(int(owner->frameWidth) / mode, int(owner->frameHeight) / mode);
  update();
}

void TRWorkArea::zoomBox(bool alt)
{
  if (!alt) {
    setDisplayMode(0);
    return;
  }
  // With Alt the view's height is taken without the pixel aspect: 0.6 at a pixel aspect of 1.2
  // gives 0.5. The test avoids dividing by zero.
  fitView(owner->pixelAspect > 0 ? owner->imageAspect / owner->pixelAspect : owner->imageAspect);
  resizeWindowFor(int(owner->frameWidth), int(owner->frameHeight));
  update();
}

void TRWorkArea::zoomIn()
{
  // The old size is taken before the edges change. A third on each side of the cursor leaves two
  // thirds of the view, now centred on the cursor.
  const double w = viewX1 - viewX0, h = viewY1 - viewY0;
  viewX0 = cursorX - w / 3;
  viewX1 = cursorX + w / 3;
  viewY0 = cursorY - h / 3;
  viewY1 = cursorY + h / 3;
  normalise();
  update();
}

void TRWorkArea::zoomOut()
{
  // The view grows to four thirds, so zooming in and then out gives 8/9 of the first size, not the
  // same view.
  const double w = viewX1 - viewX0, h = viewY1 - viewY0;
  viewX0 = cursorX - 2 * w / 3;
  viewX1 = cursorX + 2 * w / 3;
  viewY0 = cursorY - 2 * h / 3;
  viewY1 = cursorY + 2 * h / 3;
  normalise();
  update();
}

void TRWorkArea::normalise()
{
  // Edges are put in order first, because the size tests below need differences that are not
  // negative.
  if (viewX0 > viewX1) std::swap(viewX0, viewX1);
  if (viewY0 > viewY1) std::swap(viewY0, viewY1);
  // A view narrower than 20 frame pixels shows nothing a user can place.
  const double minW = 20.0 / std::max(1u, owner->frameWidth);
  const double minH = 20.0 / std::max(1u, owner->frameHeight);
  // Widening about the centre keeps the place chosen. A click without a drag in region mode gives
  // a view of no size, which ends here as the smallest view around the click; painting divides by
  // the view's size, so it must not stay zero.
  if (viewX1 - viewX0 < minW) {
    const double c = (viewX0 + viewX1) / 2;
    viewX0 = c - minW / 2;
    viewX1 = c + minW / 2;
  }
  if (viewY1 - viewY0 < minH) {
    const double c = (viewY0 + viewY1) / 2;
    viewY0 = c - minH / 2;
    viewY1 = c + minH / 2;
  }
}

void TRWorkArea::setMouseMode(int mode)
{
  // The mode to go back to is noted only on entering from outside the pan and region modes.
  // Switching between the two, or returning from a drag to its resting mode, therefore does not
  // overwrite it.
  if ((mode == TR_MOUSE_PAN || mode == TR_MOUSE_REGION) &&
      (owner->mouseMode < TR_MOUSE_PAN || owner->mouseMode > TR_MOUSE_DRAGGING))
    owner->previousMouseMode = owner->mouseMode;
  owner->mouseMode = mode;
  switch (mode) {
  case TR_MOUSE_PAN: setCursor(Qt::OpenHandCursor); break;
  case TR_MOUSE_PANNING: setCursor(Qt::ClosedHandCursor); break;
  case TR_MOUSE_REGION:
  case TR_MOUSE_DRAGGING: setCursor(Qt::CrossCursor); break;
  default: setCursor(Qt::ArrowCursor); break;
  }
}

// Returns null without a current timeline. The caller deletes the menu; ticks show the state at
// the time it was built.
QMenu* TRWorkArea::buildMenu()
{
  if (!owner->hasCurrentTimeline()) return nullptr;
  auto* menu = new QMenu(this);
  auto item = [&](const char* text, const QKeySequence& key, auto action) {
    QAction* a = menu->addAction(tr(text));
    a->setShortcut(key);
    connect(a, &QAction::triggered, this, action);
    return a;
  };
  // The action is captured by value because it runs after this function has returned.
  auto tick = [&](const char* text, bool on, auto action) {
    QAction* a = menu->addAction(tr(text));
    a->setCheckable(true);
    a->setChecked(on);
    connect(a, &QAction::triggered, this, [this, action] {
      action();
      update();
    });
  };
  item("Fi&t image", QKeySequence(Qt::Key_Return), [this] { setDisplayMode(0); });
  item("Resize to &1:1", QKeySequence(Qt::Key_1), [this] { setDisplayMode(1); });
  item("Resize to 1:&2", QKeySequence(Qt::Key_2), [this] { setDisplayMode(2); });
  item("Zoom &In", QKeySequence(Qt::Key_Plus), [this] { zoomIn(); });
  item("Zoom &Out", QKeySequence(Qt::Key_Minus), [this] { zoomOut(); });
  menu->addSeparator();
  // Switches between 0 and 2 only: mode 1 shows as unticked and the first click makes it 2.
  tick("Safe &frame", owner->safeFrameMode == 2,
       [this] { owner->safeFrameMode = owner->safeFrameMode == 2 ? 0 : 2; });
  tick("&Limit marks", displayFlags & TR_SHOW_LIMITS, [this] { displayFlags ^= TR_SHOW_LIMITS; });
  tick("See &Alpha channel", displayFlags & TR_SHOW_ALPHA, [this] { displayFlags ^= TR_SHOW_ALPHA; });
  menu->addSeparator();
  item("&Export...", QKeySequence(Qt::CTRL | Qt::Key_E), [this] { owner->exportDialog(); });
  item("&Settings...", QKeySequence(), [this] { owner->settingsDialog(); });
  return menu;
}

void TRWorkArea::showMenu(const QPoint& globalPos)
{
  QMenu* menu = buildMenu();
  if (!menu) return;
  // Runs a nested event loop until the menu closes. Deleting it afterwards keeps menus from piling
  // up as children of the area.
  menu->exec(globalPos);
  delete menu;
}

// Uses the rectangle of the last paint, not the wanted view, so a point matches what is on screen.
// Widget y runs down and view y up: in a 400 x 300 area showing 0 to 1 by 0 to 0.75, pixel (100,
// 75) is (0.25, 0.5625).
void TRWorkArea::viewPoint(int mx, int my, double& x, double& y) const
{
  const int w = std::max(1, areaX1 - areaX0), h = std::max(1, areaY1 - areaY0);
  x = shownX0 + (mx - areaX0) * (shownX1 - shownX0) / w;
  y = shownY0 + (areaY1 - my) * (shownY1 - shownY0) / h;
}

void TRWorkArea::mousePressEvent(QMouseEvent* e)
{
  // The menu comes before the lock, as its nested event loop would otherwise run with the owner's
  // mutex held.
  if (e->button() == Qt::RightButton) {
    showMenu(e->globalPosition().toPoint());
    return;
  }
  QMutexLocker lock(&owner->mutex);
  if (!owner->hasRenderTrack() || e->button() != Qt::LeftButton) return;
  dragging = 1;
  // The press point stays fixed as the region's first corner; the last point follows the mouse and
  // starts equal to it, so the first pan step has the right base.
  pressX = lastX = e->position().toPoint().x();
  pressY = lastY = e->position().toPoint().y();
  if (owner->mouseMode == TR_MOUSE_PAN) setMouseMode(TR_MOUSE_PANNING);
  else if (owner->mouseMode == TR_MOUSE_REGION) setMouseMode(TR_MOUSE_DRAGGING);
}

void TRWorkArea::mouseMoveEvent(QMouseEvent* e)
{
  QMutexLocker lock(&owner->mutex);
  if (!owner->hasRenderTrack()) return;
  const QPoint pos = e->position().toPoint();
  // Done with or without a button, so the zoom centre follows the mouse.
  viewPoint(pos.x(), pos.y(), cursorX, cursorY);
  if (dragging && owner->mouseMode == TR_MOUSE_PANNING) {
    double lx, ly;
    // Both points go through the same shown rectangle, so their difference is the step in view
    // units. In a 400-pixel area showing 0 to 1, 40 pixels to the right move the view to -0.1 to
    // 0.9.
    viewPoint(lastX, lastY, lx, ly);
    // The picture follows the mouse: the view moves the other way.
    const double ddx = cursorX - lx, ddy = cursorY - ly;
    viewX0 -= ddx;
    viewX1 -= ddx;
    viewY0 -= ddy;
    viewY1 -= ddy;
    update();
  } else if (dragging && owner->mouseMode == TR_MOUSE_DRAGGING) {
    // The repaint comes later from the event loop, when the last point stored below is already the
    // new one.
    update();
  }
  lastX = pos.x();
  lastY = pos.y();
}

void TRWorkArea::mouseReleaseEvent(QMouseEvent* e)
{
  if (e->button() != Qt::LeftButton) return;
  QMutexLocker lock(&owner->mutex);
  if (!owner->hasRenderTrack()) return;
  dragging = 0;
  if (owner->mouseMode == TR_MOUSE_PANNING) {
    setMouseMode(TR_MOUSE_PAN);
  } else if (owner->mouseMode == TR_MOUSE_DRAGGING) {
    const QPoint pos = e->position().toPoint();
    double x0, y0, x1, y1;
    // A drag may run in any direction and y is flipped, so the corners are sorted before they
    // become the view.
    viewPoint(pressX, pressY, x0, y0);
    viewPoint(pos.x(), pos.y(), x1, y1);
    viewX0 = std::min(x0, x1);
    viewX1 = std::max(x0, x1);
    viewY0 = std::min(y0, y1);
    viewY1 = std::max(y0, y1);
    setMouseMode(TR_MOUSE_REGION);
    normalise();
    update();
  }
}

void TRWorkArea::mouseDoubleClickEvent(QMouseEvent* e)
{
  if (e->button() == Qt::LeftButton) setDisplayMode(1);
}

void TRWorkArea::dragEnterEvent(QDragEnterEvent* e)
{
  KLDNDData record;
  if (!KLDNDObject::decode(e, &record)) e->ignore();
}

void TRWorkArea::dragMoveEvent(QDragMoveEvent* e)
{
  KLDNDData record;
  if (!KLDNDObject::decode(e, &record)) e->ignore();
}

void TRWorkArea::dropEvent(QDropEvent* e)
{
  KLDNDData record;
  if (!KLDNDObject::decode(e, &record)) {
    e->ignore();
    return;
  }
  switch (record.kind) {
  case KL_DND_EFFECT:
  case KL_DND_CLIP:
  case KL_DND_CLIP_GROUP: owner->placeOnCursor(record); break;
  case KL_DND_MEDIA:
    // Geometry alone has no picture of its own to place.
    if ((record.media.flags & 31) == KL_STREAM_GEOMETRY) {
      e->ignore();
      return;
    }
    owner->placeOnCursor(record);
    break;
  default: break;
  }
}

void TRWorkArea::resizeEvent(QResizeEvent* e)
{
  QFrame::resizeEvent(e);
  QMutexLocker lock(&mutex);
  // The bounds cover the whole widget, border included. The view is left as it is; the next paint
  // fits it to the new shape.
  areaX0 = 0;
  areaX1 = width();
  areaY0 = 0;
  areaY1 = height();
}

void TRWorkArea::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  QMutexLocker lock(&mutex);
  paintArea(p);
  // The region being dragged, from the press to the mouse.
  if (dragging && owner->mouseMode == TR_MOUSE_DRAGGING) {
    p.setPen(QPen(Qt::white, 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(QPoint(pressX, pressY), QPoint(lastX, lastY)).normalized());
  }
  // Drawn last, since the picture and background cover the border's pixels too.
  drawFrame(&p);
}

// Call with the area's mutex held. It also sets the shown rectangle that mouse positions depend
// on.
void TRWorkArea::paintArea(QPainter& p)
{
  const int W = std::max(1, areaX1 - areaX0), H = std::max(1, areaY1 - areaY0);
  const double aspect = owner->imageAspect;
  const double pw = W * owner->pixelAspect;
  const double dx = viewX1 - viewX0, dy = viewY1 - viewY0;
  shownX0 = viewX0;
  shownX1 = viewX1;
  shownY0 = viewY0;
  shownY1 = viewY1;
  // The axis needing more view units per pixel sets the scale and the other is widened equally on
  // both sides. A 1 by 0.75 view in a 400 x 400 area with square pixels grows by 0.125 each way,
  // to y -0.125 to 0.875.
  if (dy / H <= dx / pw) {
    const double grow = (dx * H / pw - dy) / 2;
    shownY0 -= grow;
    shownY1 += grow;
  } else {
    const double grow = (dy * pw / H - dx) / 2;
    shownX0 -= grow;
    shownX1 += grow;
  }
  const double sw = shownX1 - shownX0, sh = shownY1 - shownY0;
  // Where the whole frame lands in the widget, possibly beyond its edges. In that example the top
  // is 400 x (0.875 - 0.75) = 50 and the height 300.
  const int left = int(areaX0 + W * -shownX0 / sw);
  const int width = int(areaX0 + W * (1 - shownX0) / sw) - left;
  const int top = int(areaY0 + H * (shownY1 - aspect) / sh);
  const int height = int(areaY0 + H * shownY1 / sh) - top;

  const double fw = std::max(1u, owner->frameWidth), fh = std::max(1u, owner->frameHeight);
  pictureRect[0] = int(left + sourceX * width / fw);
  // The source y counts from the frame's bottom: the lower 540 rows of 1080 have y 0 and, with the
  // frame at top 50 and 300 high, start at 200.
  pictureRect[1] = int(top - (sourceY - fh + sourceHeight) * height / fh);
  pictureRect[2] = int(sourceWidth * width / fw);
  pictureRect[3] = int(sourceHeight * height / fh);
  const QRect pic(pictureRect[0], pictureRect[1], pictureRect[2], pictureRect[3]);
  const QRect area(areaX0, areaY0, W, H);

  const QColor background = KLPrefsColor(KL_COLOR_PREVIEW_BACKGROUND);
  // Only the space around the picture is filled, so the picture's place is not painted twice.
  QRegion bands(area);
  bands -= pic;
  for (const QRect& r : bands) p.fillRect(r, background);

  if (!(displayFlags & TR_SHOW_PICTURE) || !image) {
    p.fillRect(pic, background);
    // The message shows only when there is no image, not when the picture is merely switched off.
    if (!image && owner->message[0]) {
      p.setPen(KLPrefsColor(KL_COLOR_PREVIEW_TEXT));
      p.setFont(KLPrefsFont(KL_FONT_PREVIEW));
      p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, QString::fromUtf8(owner->message));
    }
  } else if (pic.intersects(area)) {
    // A top-down picture is drawn as it stands, without the alpha or opaque conversion, so its
    // pixels must already be in the form to show.
    if (pictureTopDown) {
      p.drawImage(pic, *image);
    } else if (displayFlags & TR_SHOW_ALPHA) {
      const QImage alpha = alphaView(*image);
      KLDrawPicture(&p, pic.x(), pic.y(), pic.width(), pic.height(), &alpha);
    } else {
      const QImage opaque = opaqueView(*image);
      KLDrawPicture(&p, pic.x(), pic.y(), pic.width(), pic.height(), &opaque);
    }
  }

  if (displayFlags & TR_SHOW_OUTLINE) {
    const QColor frame = KLPrefsColor(KL_COLOR_PREVIEW_FRAME);
    // Starts one pixel outside the frame, so the line does not cover the picture's top and left
    // edges.
    const QRect outline(QPoint(left - 1, top - 1), QPoint(left + width, top + height));
    p.setBrush(Qt::NoBrush);
    if (owner->safeFrameMode == 1) {
      p.setPen(QPen(frame, 1, Qt::DotLine));
      p.drawLine(areaX0, outline.bottom(), areaX1, outline.bottom());
      p.drawLine(outline.left(), areaY0, outline.left(), areaY1);
    } else if (owner->safeFrameMode == 2) {
      const QPoint c = outline.center();
      p.setPen(QPen(frame, 1, Qt::SolidLine));
      p.drawLine(c.x() - 16, c.y(), c.x() + 16, c.y());
      p.drawLine(c.x(), c.y() - 16, c.x(), c.y() + 16);
      const int ow = outline.width(), oh = outline.height();
      // Insets of a twentieth and a tenth per side: an outline 640 wide gets a solid box 32 in and
      // a dotted one 64 in.
      p.drawRect(outline.adjusted(ow / 20, oh / 20, -ow / 20, -oh / 20));
      p.setPen(QPen(frame, 1, Qt::DotLine));
      p.drawRect(outline.adjusted(ow / 10, oh / 10, -ow / 10, -oh / 10));
    }
    p.setPen(QPen(frame, 1, Qt::SolidLine));
    p.drawRect(outline);
  }

  if ((displayFlags & TR_SHOW_LIMITS) && !owner->playing) {
    const QColor mark = KLPrefsColor(KL_COLOR_PREVIEW_GRID);
    const uint32_t flags = owner->timeFlags;
    // The second pass repeats the marks in black one pixel to the right, so they stand out on
    // light pictures too.
    for (int shift = 0; shift < 2; shift++) {
      p.setPen(shift ? QColor(Qt::black) : mark);
      // Each step draws a 32-pixel zigzag joining the next, and the limit keeps its end above the
      // bottom: at height 200 the last centre is 176, ending at 192.
      for (int off = 48; off - 16 < areaY1 - 32; off += 32) {
        if (flags & 4) {
          p.drawLine(shift, off - 16, 16 + shift, off);
          p.drawLine(16 + shift, off, shift, off + 16);
        }
        if (flags & 8) {
          p.drawLine(areaX1 - 1 + shift, off - 16, areaX1 - 17 + shift, off);
          p.drawLine(areaX1 - 17 + shift, off, areaX1 - 1 + shift, off + 16);
        }
      }
    }
    if (flags & 1) p.drawImage(0, areaY1 - 16, clipMark(false));
    if (flags & 2) p.drawImage(areaX1 - 16, areaY1 - 16, clipMark(true));
  }
}
