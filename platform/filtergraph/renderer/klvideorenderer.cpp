// The video renderer over the toolkit's widgets and libswscale.
#include "klvideorenderer.h"

#include "klanalog.h"
#include "kldevices.h"
#include "klpixelscale.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <mutex>

namespace fg {

namespace {

class VideoChild;

// What the streaming thread and the GUI thread share: the picture waiting to
// be shown and the child widget it goes to.
struct HandOver {
  std::mutex lock;
  // One place and not a queue: a newer picture replaces one that has not been taken.
  QImage pending;
  // True from the posting of the wake-up event until take() runs, so at most one such event is
  // under way.
  bool posted = false;
  VideoChild* child = nullptr; // lives in the GUI thread; cleared there before it goes
  // Atomic because take() and counts() use them outside the lock.
  std::atomic<long> handed{0}, shown{0}, dropped{0};
};

class VideoChild : public QWidget {
public:
  VideoChild(QWidget* parent, std::shared_ptr<HandOver> h) : QWidget(parent), m_h(std::move(h))
  {
    setObjectName(QStringLiteral("video renderer window"));
    // paintEvent() fills the whole widget each time, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  // Qt deletes the child with its owner, which may go before the renderer
  // does: from then on the renderer has no window, posts nothing to it and
  // deletes nothing.
  ~VideoChild() override
  {
    std::lock_guard<std::mutex> g(m_h->lock);
    // dropChild() clears the pointer before it deletes the child, so this branch runs only when
    // the child is deleted some other way, as with its owner.
    if (m_h->child == this) {
      m_h->child = nullptr;
      m_h->pending = QImage();
      m_h->posted = false;
    }
  }
  // The widget that gets this window's mouse and key events (0: none).
  void setDrain(intptr_t drain) { m_drain = drain; }
  // Where the streaming thread posts its call to take the waiting picture.
  QObject* waker() const { return m_waker; }

  void take()
  {
    {
      // The lock covers only the move of the picture. Painting comes later from m_image, which
      // belongs to the GUI thread, so the streaming thread does not wait for a paint.
      std::lock_guard<std::mutex> g(m_h->lock);
      m_image = std::move(m_h->pending);
      m_h->pending = QImage();
      // Cleared under the same lock as the picture is taken: a picture that arrives later sees
      // false and posts a new event, so none is left waiting without one.
      m_h->posted = false;
    }
    // Counts pictures taken, not paints: Qt may merge several update() calls into one paint.
    ++m_h->shown;
    update();
  }

protected:
  bool event(QEvent* e) override
  {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
      // The id is looked up for each event, since the drain may have been deleted since it was
      // set. The event is then handled here like any other.
      if (QWidget* drain = m_drain ? QWidget::find(WId(m_drain)) : nullptr) {
        // A copy in the drain's terms: the same event, handled there.
        std::unique_ptr<QEvent> copy(e->clone());
        QCoreApplication::sendEvent(drain, copy.get());
        return true;
      }
      break;
    default:
      break;
    }
    return QWidget::event(e);
  }

  void paintEvent(QPaintEvent*) override
  {
    QPainter p(this);
    // Black until the first picture has been taken.
    if (m_image.isNull()) {
      p.fillRect(rect(), Qt::black);
      return;
    }
    // render() has already scaled the picture to the destination size. If the window has another
    // size, the painter stretches it to fill, without keeping its proportions.
    if (m_image.size() == size())
      p.drawImage(0, 0, m_image);
    else
      p.drawImage(rect(), m_image);
  }

private:
  // The streaming thread's call to take the waiting picture goes to an object
  // of its own, whose only handler is this one: the event carries nothing and
  // no code of ours reads it (the child's event() reads every event's type).
  // The picture crosses under the hand-over's lock, the one hand-over between
  // the two threads that the race checker sees (the system toolkit's event
  // queue orders them as well, but out of its sight).
  class Waker : public QObject {
  public:
    explicit Waker(VideoChild* c) : QObject(c), m_child(c) {}

  protected:
    // An event of type QEvent::User is delivered to customEvent(), on the thread this object lives
    // in: the GUI thread.
    void customEvent(QEvent*) override { m_child->take(); }

  private:
    VideoChild* m_child;
  };

  // Shared with the renderer, since either of the two may be destroyed first.
  std::shared_ptr<HandOver> m_h;
  QImage m_image;
  intptr_t m_drain = 0;
  // Parented to the child, so Qt deletes it along with the child and discards events still posted
  // to it.
  Waker* m_waker = new Waker(this);
};

class Renderer;

// The streaming side's way into the renderer: it checks the type, passes the agreed format to
// connected() and each sample to render().
class RendererInput : public BaseInputPin {
public:
  RendererInput(Filter* f, Renderer* owner) : BaseInputPin(f, "Input"), m_owner(owner) {}
  HRESULT CheckMediaType(const MediaType& mt) override;
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT ReceiveConnection(Pin* connector, const MediaType& mt) override;

protected:
  HRESULT CompleteConnect(Pin* connector) override;
  Renderer* m_owner;
};

// The one list of layouts the renderer takes: CheckMediaType() refuses what gives AV_PIX_FMT_NONE
// here, and scale() lays out the rows by the result. A layout added here also needs its bytes per
// pixel and planes there.
AVPixelFormat formatOf(const Guid& subtype)
{
  if (subtype == MEDIASUBTYPE_UYVY) return AV_PIX_FMT_UYVY422;
  if (subtype == MEDIASUBTYPE_YUYV || subtype == MEDIASUBTYPE_YUY2) return AV_PIX_FMT_YUYV422;
  // The RGB bitmaps keep blue in the lowest byte, hence the BGR names.
  if (subtype == MEDIASUBTYPE_RGB32) return AV_PIX_FMT_BGRA;
  if (subtype == MEDIASUBTYPE_RGB24) return AV_PIX_FMT_BGR24;
  if (subtype == MEDIASUBTYPE_I420) return AV_PIX_FMT_YUV420P;
  return AV_PIX_FMT_NONE;
}

// The window methods run on the GUI thread and render() on the streaming thread. They meet in the
// HandOver and in the atomic sizes; the remaining window fields belong to the GUI thread.
class Renderer : public Filter, public IVideoWindow, public IBasicVideo {
public:
  Renderer() : m_in(this, this), m_h(std::make_shared<HandOver>()) {}
  ~Renderer() override
  {
    // This deletes a widget, so the last reference to the renderer has to go on the GUI thread.
    dropChild();
  }
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }

  // --- video window (GUI thread) ---------------------------------------------------

  HRESULT put_Owner(intptr_t owner) override
  {
    // The same owner again changes nothing while the child lives. If Qt has deleted the child,
    // child() is null and a new one is made.
    if (owner == m_owner && (!owner || child())) return S_OK;
    // The old window goes before the new owner is looked up, so an id that names no widget leaves
    // the renderer with neither owner nor window.
    dropChild();
    m_owner = 0;
    if (!owner) return S_OK;
    QWidget* parent = QWidget::find(WId(owner));
    if (!parent) return E_INVALIDARG;
    m_owner = owner;
    auto* child = new VideoChild(parent, m_h);
    // Position, drain, cursor and visibility are kept even without a window, so what was set
    // before the owner takes effect here.
    child->setGeometry(int(m_left), int(m_top), int(m_width), int(m_height));
    child->setDrain(m_drain);
    if (m_cursorHidden) child->setCursor(Qt::BlankCursor);
    child->setVisible(m_visible);
    // Published last, when the child is set up: from here on the streaming thread may post to it.
    std::lock_guard<std::mutex> g(m_h->lock);
    m_h->child = child;
    return S_OK;
  }
  HRESULT get_Owner(intptr_t* owner) override
  {
    if (!owner) return E_POINTER;
    *owner = m_owner;
    return S_OK;
  }
  HRESULT put_WindowStyle(long style) override
  {
    m_style = style;
    return S_OK;
  }
  HRESULT get_WindowStyle(long* style) override
  {
    if (!style) return E_POINTER;
    *style = m_style;
    return S_OK;
  }
  HRESULT SetWindowPosition(long left, long top, long width, long height) override
  {
    if (width < 0 || height < 0) return E_INVALIDARG;
    m_left = left, m_top = top, m_width = width, m_height = height;
    if (QWidget* c = child()) c->setGeometry(int(left), int(top), int(width), int(height));
    return S_OK;
  }
  HRESULT GetWindowPosition(long* left, long* top, long* width, long* height) override
  {
    if (!left || !top || !width || !height) return E_POINTER;
    *left = m_left, *top = m_top, *width = m_width, *height = m_height;
    return S_OK;
  }
  HRESULT put_Visible(long visible) override
  {
    // Any value but OAFALSE counts as true; get_Visible() gives back OATRUE for it.
    m_visible = visible != OAFALSE;
    if (QWidget* c = child()) c->setVisible(m_visible);
    return S_OK;
  }
  HRESULT get_Visible(long* visible) override
  {
    if (!visible) return E_POINTER;
    *visible = m_visible ? OATRUE : OAFALSE;
    return S_OK;
  }

  HRESULT put_AutoShow(long autoShow) override
  {
    m_autoShow = autoShow != OAFALSE;
    return S_OK;
  }
  HRESULT get_AutoShow(long* autoShow) override
  {
    if (!autoShow) return E_POINTER;
    *autoShow = m_autoShow ? OATRUE : OAFALSE;
    return S_OK;
  }
  HRESULT put_MessageDrain(intptr_t drain) override
  {
    // 0 passes and takes the drain away; any other id must name a widget that exists now.
    if (drain && !QWidget::find(WId(drain))) return E_INVALIDARG;
    m_drain = drain;
    // The cast holds because child() returns m_h->child, which is a VideoChild.
    if (auto* c = static_cast<VideoChild*>(child())) c->setDrain(drain);
    return S_OK;
  }
  HRESULT get_MessageDrain(intptr_t* drain) override
  {
    if (!drain) return E_POINTER;
    *drain = m_drain;
    return S_OK;
  }
  HRESULT SetWindowForeground(long focus) override
  {
    QWidget* c = child();
    if (!c) return VFW_E_NOT_CONNECTED;
    c->raise();
    if (focus != OAFALSE) c->setFocus(Qt::OtherFocusReason);
    return S_OK;
  }
  HRESULT HideCursor(bool hide) override
  {
    m_cursorHidden = hide;
    if (QWidget* c = child()) {
      if (hide)
        c->setCursor(Qt::BlankCursor);
      else
        c->unsetCursor();
    }
    return S_OK;
  }
  HRESULT IsCursorHidden(bool* hidden) override
  {
    if (!hidden) return E_POINTER;
    *hidden = m_cursorHidden;
    return S_OK;
  }
  // Full screen takes the child out of its owner as a window of its own;
  // back, it returns to its owner at its position.
  HRESULT put_FullScreenMode(long mode) override
  {
    const bool on = mode != OAFALSE;
    QWidget* c = child();
    // Without a window, leaving full screen has nothing to do and succeeds, while entering it
    // cannot.
    if (!c) return on ? VFW_E_NOT_CONNECTED : S_OK;
    if (on == m_fullScreen) return S_OK;
    if (on) {
      // setParent() hides a widget, so it must be shown again afterwards: by showFullScreen() here
      // and by setVisible() on the way back.
      c->setParent(nullptr, Qt::Window);
      c->showFullScreen();
    } else {
      QWidget* owner = QWidget::find(WId(m_owner));
      c->showNormal();
      c->setParent(owner, Qt::Widget);
      // The stored position is relative to the owner, so it is applied after the child has its
      // parent back.
      c->setGeometry(int(m_left), int(m_top), int(m_width), int(m_height));
      c->setVisible(m_visible);
    }
    m_fullScreen = on;
    return S_OK;
  }
  HRESULT get_FullScreenMode(long* mode) override
  {
    if (!mode) return E_POINTER;
    *mode = m_fullScreen ? OATRUE : OAFALSE;
    return S_OK;
  }

  // --- basic video ----------------------------------------------------------------------

  HRESULT GetVideoSize(long* width, long* height) override
  {
    if (!width || !height) return E_POINTER;
    *width = m_videoW;
    *height = m_videoH;
    return S_OK;
  }
  HRESULT put_DestinationWidth(long width) override
  {
    // The upper bound is the one CheckMediaType() puts on the video's size. A new value counts
    // from the next sample that render() takes.
    if (width <= 0 || width > 8192) return E_INVALIDARG;
    m_destW = width;
    return S_OK;
  }
  HRESULT put_DestinationHeight(long height) override
  {
    if (height <= 0 || height > 8192) return E_INVALIDARG;
    m_destH = height;
    return S_OK;
  }
  HRESULT get_DestinationWidth(long* width) override
  {
    if (!width) return E_POINTER;
    *width = m_destW ? m_destW.load() : m_videoW.load();
    return S_OK;
  }
  HRESULT get_DestinationHeight(long* height) override
  {
    if (!height) return E_POINTER;
    *height = m_destH ? m_destH.load() : m_videoH.load();
    return S_OK;
  }
  HRESULT put_SourceLeft(long left) override { return setSource(&m_srcLeft, left, true); }
  HRESULT put_SourceTop(long top) override { return setSource(&m_srcTop, top, true); }
  HRESULT put_SourceWidth(long width) override { return setSource(&m_srcWidth, width, false); }
  HRESULT put_SourceHeight(long height) override { return setSource(&m_srcHeight, height, false); }
  HRESULT put_DestinationLeft(long left) override
  {
    if (left < -8192 || left > 8192) return E_INVALIDARG;
    m_destLeft = left;
    return S_OK;
  }
  HRESULT put_DestinationTop(long top) override
  {
    if (top < -8192 || top > 8192) return E_INVALIDARG;
    m_destTop = top;
    return S_OK;
  }
  HRESULT SetDefaultDestinationPosition() override
  {
    m_destLeft = 0;
    m_destTop = 0;
    // The whole window; a window of no size yet leaves the video's size.
    m_destW = m_width > 0 && m_width <= 8192 ? m_width : 0;
    // Each side is decided on its own: a window of 640 by 0 gives a width of 640 and leaves the
    // height to the video. The same goes for a side over 8192.
    m_destH = m_height > 0 && m_height <= 8192 ? m_height : 0;
    return S_OK;
  }

  // --- streaming -----------------------------------------------------------------------

  HRESULT connected(const MediaType& mt)
  {
    VideoInfoHeader vih;
    if (!mt.getFormat(&vih)) return VFW_E_TYPE_NOT_ACCEPTED;
    m_videoW = vih.bmiHeader.biWidth;
    // The sign of the height tells the row order and is kept apart: -480 gives a height of 480 and
    // m_topDown true.
    m_videoH = std::abs(vih.bmiHeader.biHeight);
    m_subtype = mt.subtype;
    m_topDown = vih.bmiHeader.biHeight < 0;
    return S_OK;
  }

  HRESULT render(const SamplePtr& s)
  {
    {
      // A first look, to spare the scaling when there is no window. The lock is let go while
      // scaling, so the GUI thread does not wait for it, and the child must be checked again
      // below.
      std::lock_guard<std::mutex> g(m_h->lock);
      if (!m_h->child) return S_OK; // no window: nothing to draw into
    }
    const int w = int(m_videoW), h = int(m_videoH);
    // Taken once into locals, so the image and the scaler work with the same size even if the GUI
    // thread sets another meanwhile.
    const int dw = int(m_destW ? m_destW.load() : w), dh = int(m_destH ? m_destH.load() : h);
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    // Having nothing to draw is no error: the sample is passed over and the stream goes on.
    if (!data || w <= 0 || h <= 0 || dw <= 0 || dh <= 0) return S_OK;
    // Format_RGB32 holds 32-bit words with blue in the low byte, which in little-endian memory is
    // the BGRA order the scaler writes.
    QImage image(dw, dh, QImage::Format_RGB32);
    if (image.isNull()) return E_OUTOFMEMORY;
    // A short sample or an unknown layout draws nothing.
    if (!m_scaler.scale(m_subtype, data, size_t(std::max(0L, s->GetActualDataLength())), w, m_topDown ? -h : h,
                        image.bits(), int(image.bytesPerLine()), dw, dh))
      return S_OK;
    std::lock_guard<std::mutex> g(m_h->lock);
    if (!m_h->child) return S_OK;
    // Three samples before the GUI thread runs give handed 3 and dropped 2; its one take() then
    // makes shown 1.
    ++m_h->handed;
    if (m_h->posted) ++m_h->dropped; // the GUI thread has not taken the last one yet
    m_h->pending = std::move(image);
    // An event already under way will find the newer picture, so a slow GUI thread does not gather
    // a queue of events.
    if (!m_h->posted) {
      m_h->posted = true;
      // Posted under the lock: the child's destructor takes the same lock first, so the child
      // cannot go between the check above and this call. Qt owns the event from here on.
      QCoreApplication::postEvent(m_h->child->waker(), new QEvent(QEvent::User));
    }
    return S_OK;
  }

  RendererCounts counts() const { return {m_h->handed.load(), m_h->shown.load(), m_h->dropped.load()}; }

private:
  // For the GUI thread: the lock covers only the read, and the pointer stays good afterwards
  // because the child is deleted on that same thread.
  QWidget* child()
  {
    std::lock_guard<std::mutex> g(m_h->lock);
    return m_h->child;
  }
  // Hiding the window and clearing its owner removes the child.
  void dropChild()
  {
    VideoChild* c = nullptr;
    {
      std::lock_guard<std::mutex> g(m_h->lock);
      c = m_h->child;
      m_h->child = nullptr;
      m_h->pending = QImage();
      m_h->posted = false;
    }
    m_fullScreen = false;
    // Deleted outside the lock, because ~VideoChild() takes the same mutex and would wait for
    // itself. With no child this deletes null, which does nothing.
    delete c;
  }

  RendererInput m_in;
  std::shared_ptr<HandOver> m_h;
  intptr_t m_owner = 0, m_drain = 0;
  bool m_autoShow = true, m_cursorHidden = false, m_fullScreen = false;
  long m_style = 0;
  long m_left = 0, m_top = 0, m_width = 0, m_height = 0;
  bool m_visible = false;
  // A destination side of 0 means none was set, and the video's own stands in. Atomic because the
  // streaming thread reads the destination sizes that the GUI thread sets, and the GUI thread
  // reads the video's.
  std::atomic<long> m_videoW{0}, m_videoH{0}, m_destW{0}, m_destH{0};
  // Kept as set; the whole picture is drawn.
  long m_srcLeft = 0, m_srcTop = 0, m_srcWidth = 0, m_srcHeight = 0, m_destLeft = 0, m_destTop = 0;
  static HRESULT setSource(long* field, long value, bool offset)
  {
    // Offsets may be 0 to 8192, widths and heights 1 to 8192.
    if (value < (offset ? 0 : 1) || value > 8192) return E_INVALIDARG;
    *field = value;
    return S_OK;
  }
  Guid m_subtype;
  bool m_topDown = false;
  ScreenScaler m_scaler; // the streaming thread's
};

HRESULT RendererInput::CheckMediaType(const MediaType& mt)
{
  VideoInfoHeader vih;
  if (!(mt.majortype == MEDIATYPE_Video) || formatOf(mt.subtype) == AV_PIX_FMT_NONE ||
      !(mt.formattype == FORMAT_VideoInfo) || !mt.getFormat(&vih))
    return VFW_E_TYPE_NOT_ACCEPTED;
  // Widened before std::abs, since the lowest 32-bit value has no positive counterpart in 32 bits.
  const int64_t w = vih.bmiHeader.biWidth, h = std::abs(int64_t(vih.bmiHeader.biHeight));
  return w > 0 && h > 0 && w <= 8192 && h <= 8192 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT RendererInput::CompleteConnect(Pin*) { return m_owner->connected(m_mt); }

HRESULT RendererInput::ReceiveConnection(Pin* connector, const MediaType& mt)
{
  // Planar pictures scale straight from the decoder's own: taken whenever
  // the connector offers them.
  if (connector && !(mt.subtype == MEDIASUBTYPE_I420))
    for (const MediaType& t : connector->EnumMediaTypes())
      if (t.subtype == MEDIASUBTYPE_I420 && CheckMediaType(t) == S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  return BaseInputPin::ReceiveConnection(connector, mt);
}

HRESULT RendererInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  // Any result but S_OK, other success codes included, goes back to the caller without drawing.
  if (hr != S_OK) return hr;
  return m_owner->render(s);
}

} // namespace

void RegisterVideoRenderer()
{
  static std::once_flag once;
  // Later calls do nothing, so the class and the window functions are set once for the process.
  std::call_once(once, [] {
    RegisterClass(CLSID_VideoRenderer, [] { return std::make_shared<Renderer>(); });
    NativeWindowOps ops;
    ops.isWindow = [](intptr_t id) { return QWidget::find(WId(id)) != nullptr; };
    ops.rects = [](intptr_t id, Rect* window, Rect* client) {
      QWidget* w = QWidget::find(WId(id));
      if (!w) return false;
      // The frame geometry includes the title bar and borders, the other does not. Right and
      // bottom are left plus width and top plus height, one past the last pixel: left 10 and width
      // 100 give 110, where QRect::right() would give 109.
      const QRect f = w->frameGeometry(), g = w->geometry();
      *window = {f.left(), f.top(), f.left() + f.width(), f.top() + f.height()};
      *client = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
      return true;
    };
    ops.resizeOuter = [](intptr_t id, long width, long height) {
      QWidget* w = QWidget::find(WId(id));
      if (!w) return false;
      // The size asked for includes the frame, but resize() takes the inner size: with 8 pixels of
      // frame across, 648 becomes 640. A size smaller than the frame ends at 0.
      const QSize frame = w->frameGeometry().size() - w->geometry().size();
      w->resize(std::max(0, int(width) - frame.width()), std::max(0, int(height) - frame.height()));
      return true;
    };
    SetNativeWindowOps(std::move(ops));
  });
}

RendererCounts VideoRendererCounts(Filter* renderer)
{
  // A null pointer or another kind of filter gives default counts.
  auto* r = dynamic_cast<Renderer*>(renderer);
  return r ? r->counts() : RendererCounts{};
}

ScreenScaler::ScreenScaler() : m_pad(std::make_unique<pixelscale::PaddedScale>()) {}

// sws_freeContext() accepts null, so a scaler that was never used needs no check.
ScreenScaler::~ScreenScaler() { sws_freeContext(m_sws); }

bool ScreenScaler::scale(const Guid& subtype, const uint8_t* data, size_t bytes, int width, int signedHeight,
                         uint8_t* dst, int dstPitch, int toWidth, int toHeight)
{
  const AVPixelFormat fmt = formatOf(subtype);
  const int height = signedHeight < 0 ? -signedHeight : signedHeight;
  if (fmt == AV_PIX_FMT_NONE || !data || !dst || width <= 0 || height <= 0 || toWidth <= 0 || toHeight <= 0 ||
      int64_t(dstPitch) < int64_t(toWidth) * 4)
    return false;
  const bool planar = fmt == AV_PIX_FMT_YUV420P, rgb = fmt == AV_PIX_FMT_BGRA || fmt == AV_PIX_FMT_BGR24;
  // The two colour planes have half the width and height, so an odd side has no whole number of
  // colour samples.
  if (planar && (width % 2 || height % 2)) return false;
  // The packed YUV layouts take 2 bytes a pixel. For the row length below, RGB24 at width 5 has
  // 120 bits, which rounds up to 4 words: 16 bytes, not 15.
  const int bpp = fmt == AV_PIX_FMT_BGRA ? 4 : fmt == AV_PIX_FMT_BGR24 ? 3 : 2;
  // Rows of whole 32-bit words, as the bitmap header counts them.
  const int stride = planar ? width : int(((int64_t(width) * bpp * 8 + 31) / 32) * 4);
  // A planar picture of 640 by 480 needs 307200 * 3 / 2 = 460800 bytes.
  const size_t need = planar ? size_t(width) * size_t(height) * 3 / 2 : size_t(stride) * size_t(height);
  if (bytes < need) return false;
  // Gives back the same context while sizes and formats stay the same; otherwise it frees the old
  // one and makes a new one. The result therefore has to replace m_sws even when it is null.
  m_sws = sws_getCachedContext(m_sws, width, height, fmt, toWidth, toHeight, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                               nullptr, nullptr);
  if (!m_sws) return false;
  // Bitmaps keep the bottom row first, unless their height is negative.
  const bool bottomUp = rgb && signedHeight > 0;
  // A bottom-up picture is read from its last row in memory with a negative step: with 480 rows of
  // 1920 bytes it starts at 1920 * 479 = 919680 and goes back a row at a time.
  const uint8_t* src[4] = {bottomUp ? data + size_t(stride) * size_t(height - 1) : data, nullptr, nullptr, nullptr};
  int srcStride[4] = {bottomUp ? -stride : stride, 0, 0, 0};
  if (planar) {
    // The planes follow one another without gaps: at 640 by 480 the second starts at 307200 and
    // the third 76800 bytes later, at 384000.
    src[1] = data + size_t(width) * size_t(height);
    src[2] = src[1] + size_t(width) * size_t(height) / 4;
    srcStride[1] = srcStride[2] = width / 2;
  }
  uint8_t* out[4] = {dst, nullptr, nullptr, nullptr};
  const int outStride[4] = {dstPitch, 0, 0, 0};
  return m_pad->run(m_sws, fmt, width, height, src, srcStride, AV_PIX_FMT_BGRA, toWidth, toHeight, out, outStride);
}

} // namespace fg
