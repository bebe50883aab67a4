// The widgets side of the background render: its progress strip and the
// image over the current frame. The render thread never touches a widget:
// it posts to the strip, which repaints on the GUI thread.
#include "klbackground.h"

#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QWidget>

class KLRenderProgressStrip : public QWidget {
public:
  KLRenderProgressStrip(QWidget* parent, KLBackgroundRender* owner) : QWidget(parent), owner_(owner) {}
  ~KLRenderProgressStrip() override
  {
    if (owner_) owner_->stripGone();
  }

  // GUI thread only.
  void detach() { owner_ = nullptr; }
  void frameChanged(int64_t i)
  {
    int32_t x0, x1;
    if (owner_ && owner_->stripFrameColumns(i, width(), &x0, &x1)) update(x0, 0, x1 - x0 + 1, height());
  }

protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter p(this);
    p.fillRect(rect(), QColor(128, 128, 128));
    if (!owner_) return;
    for (const klbg::StripRun& r : owner_->stripRuns(width()))
      p.fillRect(QRect(QPoint(r.x0, 0), QPoint(r.x1, height() - 1)), QColor(160, 200, 160));
  }

private:
  KLBackgroundRender* owner_;
};

void KLBackgroundRender::createProgressStrip(QWidget* parent)
{
  auto* strip = new KLRenderProgressStrip(parent, this);
  if (KLRenderProgressStrip* old = swapStrip(strip)) old->detach();
  strip->show();
}

// Both under the mutex, from any thread: the strip cannot go away meanwhile,
// and a posted call to a strip deleted later is dropped by Qt.
void KLBackgroundRender::notifyFrame(int64_t i)
{
  if (KLRenderProgressStrip* s = strip_) QMetaObject::invokeMethod(s, [s, i] { s->frameChanged(i); }, Qt::QueuedConnection);
}

void KLBackgroundRender::notifyAll()
{
  if (KLRenderProgressStrip* s = strip_) QMetaObject::invokeMethod(s, [s] { s->update(); }, Qt::QueuedConnection);
}

void KLBackgroundRender::dropStrip()
{
  if (strip_) strip_->detach();
  strip_ = nullptr;
}

void KLBackgroundRender::replaceImage()
{
  delete image_;
  image_ = nullptr;
  if (current_)
    image_ = new QImage(current_->Pixels32, current_->Width, current_->Height, current_->Width * 4,
                        QImage::Format_ARGB32);
}
