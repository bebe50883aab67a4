// The widgets side of the background render: its progress strip and the
// image over the current frame. The render thread never touches a widget:
// it posts to the strip, which repaints on the GUI thread.
#include "klbackground.h"

#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QWidget>

class KLRenderProgressStrip : public QWidget {
  Q_OBJECT
public:
  KLRenderProgressStrip(QWidget* parent, KLBackgroundRender* owner) : QWidget(parent), owner_(owner) {}
  ~KLRenderProgressStrip() override
  {
    if (owner_) owner_->stripGone();
  }

  // GUI thread only.
  void detach() { owner_ = nullptr; }
  Q_INVOKABLE void frameChanged(qint64 i)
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
// and a posted call to a strip deleted later is dropped by Qt. The calls go
// by name, so that nothing of ours crosses Qt's queue, which the race
// checker cannot see through.
void KLBackgroundRender::notifyFrame(int64_t i)
{
  if (KLRenderProgressStrip* s = strip_) QMetaObject::invokeMethod(s, "frameChanged", Qt::QueuedConnection, Q_ARG(qint64, i));
}

void KLBackgroundRender::notifyAll()
{
  if (KLRenderProgressStrip* s = strip_) QMetaObject::invokeMethod(s, "update", Qt::QueuedConnection);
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

#include "background_gui.moc"
