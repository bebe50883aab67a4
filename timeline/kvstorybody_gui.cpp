// The timeline body.
#include "kvstorybody_gui.h"

#include "kvstorynames_gui.h"
#include "kvstorytracks_gui.h"

#include "core/klcore.h"
#include "core/klproject.h"

#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <limits>

KVStoryPart2::KVStoryPart2(QWidget* parent, KLProject* p)
    : QWidget(parent), project(p), segStart(std::numeric_limits<double>::quiet_NaN()),
      segEnd(std::numeric_limits<double>::quiet_NaN())
{
  setObjectName(QStringLiteral("KVStoryPart2"));
  setAttribute(Qt::WA_DeleteOnClose);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  header = new KVStoryNames2(this, p);
  clipArea = new KVStoryTracks2(this, p);
  vScroll = new QScrollBar(Qt::Vertical, this);
  // The width is taken once from the size hint, and layoutChildren keeps that strip free even when
  // there is nothing to scroll.
  scrollWidth = vScroll->sizeHint().width();

  connect(clipArea, &KVStoryTracks2::ProjectChangedV, this, &KVStoryPart2::ProjectChangeV);
  connect(clipArea, &KVStoryTracks2::ProjectChanged, this, &KVStoryPart2::ProjectChange);
  connect(vScroll, &QScrollBar::valueChanged, this, &KVStoryPart2::SetVPos);
  connect(clipArea, &KVStoryTracks2::OnTrackAddSignal, this, &KVStoryPart2::OnTrackAdded);
  connect(clipArea, &KVStoryTracks2::AskToSelectAllClips, this, &KVStoryPart2::SelectAllClips);
  connect(clipArea, &KVStoryTracks2::AskToScrollTime, this, &KVStoryPart2::ScrollTime);
  connect(clipArea, &KVStoryTracks2::EndOperationSignal, this, &KVStoryPart2::OnEndOperation);
  connect(clipArea, &KVStoryTracks2::AskToSetTime, this, &KVStoryPart2::SetTimeFromWithin);
  connect(header, &KVStoryNames2::AskTimelinePopupMenu, this, &KVStoryPart2::TimelinePopupMenu);
  connect(header, &KVStoryNames2::ProjectChanged, this, &KVStoryPart2::ProjectChange);
  connect(header, &KVStoryNames2::EndOperationSignal, this, &KVStoryPart2::OnEndOperation);
}

void KVStoryPart2::setProject(KLProject* p)
{
  // The order matters: contentHeight returns 0 while project is null and otherwise measures
  // through clipArea, so both must hold the new project before the scroll range is worked out.
  project = p;
  clipArea->setProject(p);
  header->setProject(p);
  updateScrollRange();
  header->update();
}

void KVStoryPart2::setHeaderWidth(int w)
{
  headerWidth = w;
  layoutChildren();
}

int KVStoryPart2::contentHeight() const
{
  if (!project) return 0;
  KLLocker lock;
  // With a null argument paintAll serves here only for the bottom position it returns, which
  // already includes the scroll offset. Taking the offset off gives a height that does not depend
  // on scrolling: content 900 high scrolled by 200 returns 700, and 700 - (-200) = 900.
  return clipArea->paintAll(nullptr) - clipArea->vOffset;
}

void KVStoryPart2::resizeEvent(QResizeEvent*) { layoutChildren(); }

void KVStoryPart2::layoutChildren()
{
  const int W = width(), H = height();
  header->setGeometry(0, 0, headerWidth, H);
  // The header and the clip area are 4 pixels apart. With W = 800, headerWidth = 32 and
  // scrollWidth = 16 the clip area starts at 36 and is 748 wide, so it ends at 784, where the
  // scroll bar begins.
  clipArea->setGeometry(headerWidth + 4, 0, std::max(0, W - headerWidth - scrollWidth - 4), H);
  vScroll->setGeometry(W - scrollWidth, 0, scrollWidth, H);
  updateScrollRange();
}

// When the content no longer reaches the bottom of the view at the current
// position, the position comes up so that no empty band is left below the
// last group.
void KVStoryPart2::updateScrollRange()
{
  const int total = contentHeight(), H = height();
  // Narrowing the range can clamp the bar's value, which calls SetVPos at once and changes
  // vOffset. The position is therefore read from vOffset only after this call.
  vScroll->setRange(0, std::max(0, total - H));
  vScroll->setPageStep(H);
  int pos = -vOffset;
  // If content shrinks to 700 in a view of 400 while pos is still 500, only 200 pixels would be
  // filled, so pos becomes 300.
  if (total - pos < H) pos = std::max(0, total - H);
  if (-pos != vOffset) {
    vScroll->setValue(pos);
    // The scroll bar reports the value through SetVPos unless it held it
    // already.
    if (-pos != vOffset) SetVPos(pos);
  }
}

void KVStoryPart2::SetVPos(int v)
{
  const int total = contentHeight(), H = height();
  // When the content is shorter than the view this goes negative, for example 300 - 400 = -100,
  // and the max below turns it into offset 0.
  if (total - v < H) v = total - H;
  const int offset = -std::max(v, 0);
  if (offset == vOffset) return;
  vOffset = offset;
  header->setOffset(offset);
  clipArea->SetVPos(offset);
}

void KVStoryPart2::SetTimeSegment(double t0, double t1)
{
  // Comparisons with NaN are false, so the first window gets past this test without a flag of its
  // own.
  if (std::fabs(t0 - segStart) <= KL_TIME_EPS && std::fabs(t1 - segEnd) <= KL_TIME_EPS) return;
  segStart = t0;
  segEnd = t1;
  clipArea->SetTimeSegment(t0, t1);
}

void KVStoryPart2::ProjectChangeV()
{
  updateScrollRange();
  header->update();
  clipArea->update();
}

void KVStoryPart2::SetTime(double t) { clipArea->SetTime(t); }
void KVStoryPart2::SetClipDropMode(int mode) { clipArea->SetClipDropMode(mode); }
void KVStoryPart2::SetClipBoundsMode(int mode) { clipArea->SetClipBoundsMode(mode); }
void KVStoryPart2::SetTimestyle(KLTimeStyle style) { clipArea->SetTimestyle(style); }
void KVStoryPart2::SetTimesnap(double fps) { clipArea->SetTimesnap(fps); }

void KVStoryPart2::ProjectChange() { emit ProjectChanged(); }
void KVStoryPart2::SelectAllClips(int how) { emit AskToSelectAllClips(how); }
void KVStoryPart2::OnTrackAdded() { emit OnTrackAddSignal(); }
void KVStoryPart2::OnEndOperation() { emit EndOperationSignal(); }
void KVStoryPart2::ScrollTime(double dt) { emit AskToScrollTime(dt); }
void KVStoryPart2::SetTimeFromWithin(double t) { emit AskToSetTime(t); }

// Builds the slot's signature from its name and the argument's type name, such as
// "CutSelectedClips(double)" or "DeleteClips()", and looks it up in the clip area's meta object. A
// command the clip area does not have is dropped silently; one it has runs before this returns.
// The names are plain strings, so a renamed slot still compiles but is no longer reached.
void KVStoryPart2::forward(const char* slot, const QGenericArgument& arg)
{
  const QByteArray name(slot);
  const QByteArray signature = name + (arg.name() ? QByteArray("(") + arg.name() + ")" : QByteArray("()"));
  if (clipArea->metaObject()->indexOfSlot(signature.constData()) < 0) return;
  QMetaObject::invokeMethod(clipArea, name.constData(), Qt::DirectConnection, arg);
}

void KVStoryPart2::DeleteClips() { forward("DeleteClips"); }
void KVStoryPart2::CutSelectedClips(double t) { forward("CutSelectedClips", Q_ARG(double, t)); }
void KVStoryPart2::ShiftSelectedClips(double dt) { forward("ShiftSelectedClips", Q_ARG(double, dt)); }
void KVStoryPart2::TimelinePopupMenu() { forward("TimelinePopupMenu"); }
