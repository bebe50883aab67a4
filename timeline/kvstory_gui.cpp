/*
 * Runs one timeline: it owns a project, its output settings and a background render, and arranges
 * the header column and clip area below the progress strip, segment bar and ruler. The shared
 * times live in geometry. Code that moves the view or cursor copies geometry, changes it and
 * passes the old copy to publish, which updates the widgets concerned and emits the signals. Clip
 * edits are handed to the clip area, whose change signal comes back to ProjectRefresh. The model
 * lock is taken in short scopes around walks of the project.
 */
#include "kvstory_gui.h"

#include "kvclips.h"
#include "kvgroups.h"
#include "kvrecords.h"
#include "kvstorynames_gui.h"
#include "kvstorytracks_gui.h"
#include "kvtransitions.h"

#include "shell/klasker.h"
#include "shell/klfacade.h"
#include "shell/klicons.h"
#include "shell/klprefs.h"
#include "core/klcore.h"
#include "core/klcutlist.h"
#include "core/klhistory.h"
#include "core/kleffect.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "render/klbackground.h"
#include "widgets/klnumber_gui.h"
#include "widgets/klparams_gui.h"
#include "widgets/kltimebars_gui.h"
#include "widgets/kltimescale_gui.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QSplitter>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Makes a project with one video track and a two-second clip on its lane A. If the track, effect
// or lane is not to be had, the project is returned with what was made so far; null means that the
// project itself could not be created.
KLProject* defaultProject()
{
  KLProject* p = KLProjectNew();
  if (!p) return nullptr;
  KLLocker lock;
  if (KLTrack* head = KVProjectAddVideoTrack(p))
    if (KLEffectClass* clouds = KLEffectFindByName("Clouds Generator"))
      if (KLTrack* lane = KVGroupLaneA(head)) KVClipNewOnTrack(clouds, lane, 0.0, 2.0);
  return p;
}

// Answers 25 for a null project or a rate that is not positive, so callers may divide by the
// result.
double rateOf(const KLProject* p) { return p && p->frameRate > 0 ? p->frameRate : 25.0; }

} // namespace

// Takes ownership of the project passed in and makes a default one for null. m_project can still
// be null when that fails, which is why later code tests it.
KVStoryboard::KVStoryboard(QWidget* parent, KLProject* project)
    : QFrame(parent), m_project(project ? project : defaultProject())
{
  setObjectName(QStringLiteral("KVStoryboard"));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, KLPrefsColor(KL_COLOR_TIMELINE_BACKGROUND));
  setPalette(pal);
  setAutoFillBackground(true);

  settings = KLOutputPresetNew("");
  if (m_project) {
    settings->Width = m_project->width;
    settings->Height = m_project->height;
    settings->Aspect = m_project->aspect;
    settings->Timebase = rateOf(m_project);
  }
  // The user's defaults for new timelines, where the preferences keep them.
  const KLPresetFormatFields fields{&settings->Width,  &settings->Height, &settings->Aspect, &settings->imageAspect,
                                    &settings->Timebase, &settings->Digits, &settings->Step,   &settings->Bits,
                                    &settings->Channels, &settings->Rate};
  // Runs after the project's values were copied in, so a stored default overrides them in
  // settings. The project itself keeps its own size and rate.
  KLOutputPresetReadFormat(fields, "DefaultTimelineParams");
  // Both rates come from the project, not from the Timebase that may just have been read into
  // settings.
  geometry.frameRate = geometry.projectRate = rateOf(m_project);

  splitter = new QSplitter(Qt::Vertical, this);
  splitter->setObjectName(QStringLiteral("splitter"));
  backgroundRender = new KLBackgroundRender;
  // The strip is found by comparing the child list before and after the call. The pointer is
  // needed to place the strip in layoutBars and to delete it ahead of the render.
  const QObjectList before = children();
  backgroundRender->createProgressStrip(this);
  for (QObject* o : children())
    if (!before.contains(o) && o->isWidgetType()) m_strip = static_cast<QWidget*>(o);
  backgroundRender->setFrameRate(geometry.frameRate);
  if (m_project) backgroundRender->setTrack(m_project->tracks);
  backgroundRender->setRange(geometry.segmentStart, geometry.segmentEnd);

  auto* body = new QWidget(splitter);
  // The clip area lies under the ruler: the header column takes the room
  // left of it, and the room right of it is kept for the body's scroll bar.
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, scrollBarWidth - 4, 0);
  row->setSpacing(0);
  names = new KVStoryNames2(body, m_project);
  area = new KVStoryTracks2(body, m_project);
  row->addWidget(names);
  row->addWidget(area, 1);

  ruler = new KLTimeScale(this);
  ruler->setRange(geometry.visibleStart, geometry.visibleEnd);
  ruler->setTimeBase(25, geometry.frameRate, 0);
  segmentBar = new KLTimeSegWindow(this, 0.0, 4.0);
  segmentBar->setTimeBase(geometry.frameRate);
  segmentBar->setSegment(0.0, 4.0);
  rangeBar = new KLRangeBar(this, "StoryzTimeRangeBar");
  zoomInButton = new QPushButton(QStringLiteral("+"), this);
  zoomInButton->setObjectName(QStringLiteral("ZoomIn"));
  zoomInButton->setToolTip(tr("Zoom timeline in"));
  zoomOutButton = new QPushButton(QStringLiteral("-"), this);
  zoomOutButton->setObjectName(QStringLiteral("ZoomOut"));
  zoomOutButton->setToolTip(tr("Zoom timeline out"));
  headerWidth = std::max(32, names->preferredWidth());
  // The 4 extra pixels line things up: the splitter starts at 4, so the clip area starts at 4 +
  // headerWidth + 4, the same X that layoutBars gives the ruler.
  names->setFixedWidth(headerWidth + 4);

  connect(segmentBar, &KLTimeSegWindow::SegmentChanged, this, &KVStoryboard::SelSegmentChanged);
  connect(segmentBar, &KLTimeSegWindow::TimeDragging, this, &KVStoryboard::tscroll);
  connect(segmentBar, &KLTimeSegWindow::SegmentChanging, this, &KVStoryboard::SelSegChanging);
  connect(zoomInButton, &QPushButton::clicked, this, &KVStoryboard::zoomin);
  connect(zoomOutButton, &QPushButton::clicked, this, &KVStoryboard::zoomout);
  // The signal's value is ignored, since hscrolling reads both edges of the bar's button.
  connect(rangeBar, qOverload<double>(&KLRangeBar::valueChanged), this, [this](double) { hscrolling(0); });
  connect(area, &KVStoryTracks2::ProjectChanged, this, &KVStoryboard::ProjectRefresh);
  connect(area, &KVStoryTracks2::OnTrackAddSignal, this, &KVStoryboard::OnTrackAdded);
  connect(area, &KVStoryTracks2::AskToSelectAllClips, this, &KVStoryboard::SelectAllClips);
  connect(area, &KVStoryTracks2::EndOperationSignal, this, &KVStoryboard::OnEndOperation);
  connect(area, &KVStoryTracks2::AskToScrollTime, this, &KVStoryboard::tscroll);
  connect(area, &KVStoryTracks2::AskToSetTime, this, &KVStoryboard::setCurrentTime);
  connect(names, &KVStoryNames2::ProjectChanged, this, &KVStoryboard::ProjectRefresh);
  connect(names, &KVStoryNames2::EndOperationSignal, this, &KVStoryboard::OnEndOperation);
  connect(ruler, &KLTimeScale::TimeChanged, this, &KVStoryboard::setCurrentTime);
  // The Effects window shows the clips' values at this timeline's cursor.
  if (KVParamDlg* effects = KVParamDlg::instance()) {
    // The two connections form a loop that ends by itself: setCurrentTime returns without a signal
    // when geometry reports no change.
    connect(this, &KVStoryboard::CurrentTimeChanged, effects, &KVParamDlg::setTime);
    connect(effects, &KVParamDlg::currentTimeChanged, this, &KVStoryboard::setCurrentTime);
  }

  setFocusPolicy(Qt::ClickFocus);
  area->SetTimesnap(geometry.frameRate);
  area->SetClipBoundsMode(clipEnds);
  area->SetClipDropMode(mode);
  updateExtent();
  // With -1 in all these fields publish sees extent, view and cursor as changed, so every widget
  // gets its first values. The Effects window, connected above, receives the cursor too.
  KVTimeGeometry unset;
  unset.extentStart = unset.extentEnd = unset.visibleStart = unset.visibleEnd = unset.currentTime = -1;
  publish(unset);
  layoutBars();
}

KVStoryboard::~KVStoryboard()
{
  // The strip belongs to the render's display; it goes first.
  delete m_strip;
  m_strip = nullptr;
  delete backgroundRender;
  // Qt would delete these children only after this destructor's body, when the project they point
  // to is already freed. They are therefore deleted by hand first, and the render before them
  // because it holds the project's tracks.
  delete area;
  delete names;
  area = nullptr;
  names = nullptr;
  if (m_project) KLProjectFree(m_project);
  KLOutputPresetFree(settings);
  KLCutListFree(pendingCuts);
}

// Gives 0 when there is no project or no range to report. The lock is released on return, before
// updateExtent touches a widget.
double KVStoryboard::lastClipEnd() const
{
  double s = 0, e = 0;
  if (!m_project) return 0;
  KLLocker lock;
  if (!KLProjectSelectionRange(m_project, &s, &e, 0)) return 0;
  return e;
}

void KVStoryboard::updateExtent()
{
  const KVTimeGeometry before = geometry;
  geometry.updateExtent(lastClipEnd());
  publish(before);
}

// b is the geometry as it was before the change. Fields that are equal cause neither widget calls
// nor signals, so calling this after a change that had no effect costs nothing.
void KVStoryboard::publish(const KVTimeGeometry& b)
{
  const KVTimeGeometry& g = geometry;
  const bool extent = b.extentStart != g.extentStart || b.extentEnd != g.extentEnd;
  const bool visible = b.visibleStart != g.visibleStart || b.visibleEnd != g.visibleEnd;
  if (extent || visible) {
    // Moving the range bar can make it emit valueChanged. The flag makes hscrolling ignore that,
    // which would otherwise write the bar's half-updated edges back into geometry.
    m_publishing = true;
    ruler->setRange(g.visibleStart, g.visibleEnd);
    segmentBar->setRange(g.visibleStart, g.visibleEnd);
    area->SetTimeSegment(g.visibleStart, g.visibleEnd);
    rangeBar->setRange(g.extentStart, g.extentEnd);
    rangeBar->setPage(g.visibleStart, g.visibleEnd);
    backgroundRender->setViewRange(g.visibleStart, g.visibleEnd);
    m_publishing = false;
  }
  // The signals go out after the flag is cleared and the widgets are up to date, so a slot that
  // scrolls in response is not ignored.
  if (extent) emit timeSegmentChanged(g.extentStart, g.extentEnd);
  if (visible) emit timeVSegmentChanged(g.visibleStart, g.visibleEnd);
  if (b.currentTime != g.currentTime) {
    ruler->setTime(g.currentTime);
    area->SetTime(g.currentTime);
    emit CurrentTimeChanged(g.currentTime);
  }
}

void KVStoryboard::setProject(KLProject* p)
{
  KLProject* old = m_project;
  takeProject(p);
  // The old project is freed only after the widgets and the render were moved to the new one.
  // Setting the same project again must not free it.
  if (old && old != p) KLProjectFree(old);
}

// Switches to p without freeing the former project, which stays with the caller; setProject is the
// variant that frees it.
void KVStoryboard::takeProject(KLProject* p)
{
  m_project = p;
  names->setProject(p);
  area->setProject(p);
  if (p) {
    // Only the project's rate is taken over. The timeline's own frameRate stays until setTimebase
    // is called.
    geometry.projectRate = rateOf(p);
    backgroundRender->setTrack(p->tracks);
  }
  backgroundRender->setRange(geometry.segmentStart, geometry.segmentEnd);
  updateExtent();
  area->update();
  names->update();
  if (p && p->errorText[0]) {
    // errno is saved before building the message and opening the dialog can overwrite it.
    const int err = errno;
    KLAsk().warning(KLMainWindow(), tr("Warning!"),
                    tr("Project is incorrect") + QLatin1Char('\n') + QString::fromLocal8Bit(std::strerror(err)) +
                        QLatin1Char('\n') + QString::fromLocal8Bit(p->errorText));
  }
}

void KVStoryboard::timeSegment(double* start, double* end) const
{
  if (start) *start = geometry.segmentStart;
  if (end) *end = geometry.segmentEnd;
}

void KVStoryboard::viewRange(double* start, double* end) const
{
  if (start) *start = geometry.visibleStart;
  if (end) *end = geometry.visibleEnd;
}

// For changes made by code: the bar has to be told as well, unlike in SelSegmentChanged, where the
// change came from it. The extent is not recalculated, so applyView calls updateExtent afterwards.
void KVStoryboard::setPlaySegment(double a, double b)
{
  geometry.segmentStart = a;
  geometry.segmentEnd = b;
  segmentBar->setSegment(a, b);
  backgroundRender->setRange(a, b);
}

void KVStoryboard::setTimeStyle(KLTimeStyle style)
{
  timeStyle = style;
  ruler->setTimeStyle(style);
  area->SetTimestyle(style);
}

// Without a project the widgets still take the new rates. The cursor is not moved to a frame of
// the new rate here; applyView sets it again afterwards.
void KVStoryboard::setTimebase(double projectRate, double timelineRate)
{
  if (m_project) {
    // The pre-render reads the rate under the model lock; the lock is let go
    // before the background render's mutex is taken below.
    KLLocker lock;
    m_project->frameRate = projectRate;
  }
  geometry.projectRate = projectRate;
  geometry.frameRate = timelineRate;
  area->SetTimesnap(timelineRate);
  ruler->setTimeBase(projectRate, timelineRate, 0);
  segmentBar->setTimeBase(timelineRate);
  backgroundRender->setFrameRate(timelineRate);
}

void KVStoryboard::lookUpdate()
{
  QPalette pal = palette();
  pal.setColor(QPalette::Window, KLPrefsColor(KL_COLOR_TIMELINE_BACKGROUND));
  setPalette(pal);
  ruler->setFont(KLPrefsFont(KL_FONT_SCALE));
  // Also repaints the clip area and the header column, so only the ruler is left to update.
  ProjectRefresh();
  ruler->update();
}

// Picks the point that zooming keeps in view: the time under the mouse, else the visible cursor,
// else the middle. With 10 to 20 visible and the cursor at 30 that is 15. Only the horizontal
// mouse position counts. The zoom buttons lie left of the clip area, so a mouse click on one falls
// through to the cursor.
double KVStoryboard::zoomCenterTime() const
{
  const QPoint at = area->mapFromGlobal(QCursor::pos());
  if (at.x() >= 0 && at.x() <= area->width() && area->isVisible()) return area->xToTime(at.x());
  const double c = geometry.currentTime;
  if (c >= geometry.visibleStart && c < geometry.visibleEnd) return c;
  return (geometry.visibleStart + geometry.visibleEnd) / 2;
}

bool KVStoryboard::hasSelectedClips() const
{
  if (!m_project) return false;
  KLLocker lock;
  struct KVSelectionStats stats;
  // Nested projects are counted too, so the answer can be true because of a clip that is not on
  // this timeline's own tracks.
  KVSelectionStats(&stats, m_project);
  return stats.selected > 0;
}

// Notes the cursor time and cuts nothing yet. The list is made on first use; if that fails, the
// cut is not noted.
void KVStoryboard::addPendingCut()
{
  if (!pendingCuts) pendingCuts = KLCutListNew();
  if (pendingCuts) KLCutListAdd(pendingCuts, geometry.currentTime);
}

void KVStoryboard::applyPendingCuts()
{
  KLCutList* list = pendingCuts;
  // The list is detached before the cutting starts, so a cut noted meanwhile goes into a new list
  // instead of the one being walked and freed.
  pendingCuts = nullptr;
  for (int i = 0; i < KLCutListCount(list); ++i) CutSelectedClips(KLCutListTime(list, i));
  KLCutListFree(list);
}

void KVStoryboard::setBackgroundRender(bool on)
{
  m_brender = on;
  backgroundRender->setEnabled(on);
  // Frames are removed only after rendering was switched off. resume follows in both cases,
  // whatever the new state is.
  if (!on) backgroundRender->removeFrames(true);
  backgroundRender->resume();
  if (m_strip) m_strip->update();
}

bool KVStoryboard::backgroundRenderOn() const { return m_brender; }

// The times are narrowed to float, so a value such as 0.04 is not read back as exactly the same
// double. The settings are not filled in here.
KVViewState KVStoryboard::viewState() const
{
  KVViewState v;
  v.extentStart = float(geometry.extentStart);
  v.extentEnd = float(geometry.extentEnd);
  v.segmentStart = float(geometry.segmentStart);
  v.segmentEnd = float(geometry.segmentEnd);
  v.visibleStart = float(geometry.visibleStart);
  v.visibleEnd = float(geometry.visibleEnd);
  v.currentTime = float(geometry.currentTime);
  v.brender = m_brender ? 1 : 0;
  return v;
}

void KVStoryboard::applyView(KVViewState* v)
{
  // The settings go first: the cursor and the view are whole frames of the
  // rate they were saved with.
  if ((v->parts & KV_VIEW_SETTINGS) && v->settings) {
    // Ownership moves: the old preset is freed, the read one is kept, and the null left in v tells
    // the caller that it was taken.
    KLOutputPresetFree(settings);
    settings = v->settings;
    v->settings = nullptr;
    if (m_project) {
      KLLocker lock;
      m_project->width = settings->Width;
      m_project->height = settings->Height;
      m_project->aspect = settings->Aspect;
    }
    // One saved rate serves as both project and timeline rate; a rate of zero or less leaves the
    // present ones.
    if (settings->Timebase > 0) setTimebase(settings->Timebase, settings->Timebase);
  }
  if (v->parts & KV_VIEW_SEGMENT) {
    setPlaySegment(v->segmentStart, v->segmentEnd);
    // The extent saved by viewState is not read back; it is worked out again from the end of the
    // last clip.
    updateExtent();
  }
  if (v->parts & KV_VIEW_VISIBLE) {
    const KVTimeGeometry before = geometry;
    geometry.setVisibleRange(v->visibleStart, v->visibleEnd);
    publish(before);
  }
  if (v->parts & KV_VIEW_CURRENT) setCurrentTime(v->currentTime);
  // Only bit 0 counts, so a value of 2 means off. The call below runs even when the state is
  // unchanged.
  m_brender = v->brender & 1;
  setBackgroundRender(m_brender);
}

// --- slots ------------------------------------------------------------------

void KVStoryboard::setCurrentTime(double t)
{
  const KVTimeGeometry before = geometry;
  if (!geometry.setCurrentTime(t)) return;
  publish(before);
}

// Bypasses geometry.setCurrentTime and its answer: the time is only put through KVFrameFloor, and
// publish decides whether anything changed.
void KVStoryboard::setCurrentTimeFalse(double t)
{
  const KVTimeGeometry before = geometry;
  geometry.currentTime = KVFrameFloor(t, geometry.frameRate);
  publish(before);
}

void KVStoryboard::SetMode(int m)
{
  mode = m;
  area->SetClipDropMode(m);
}

void KVStoryboard::SetClipBoundsMode(int on)
{
  clipEnds = on;
  area->SetClipBoundsMode(on);
}

// The bar already shows this segment, so only geometry, the render and the extent follow.
void KVStoryboard::SelSegmentChanged(double a, double b)
{
  geometry.segmentStart = a;
  geometry.segmentEnd = b;
  backgroundRender->setRange(a, b);
  updateExtent();
}

void KVStoryboard::ProjectRefresh()
{
  updateExtent();
  area->update();
  names->update();
  // tracks is the head of a list, and an edit can put another track there, so the render is given
  // it anew.
  if (m_project) backgroundRender->setTrack(m_project->tracks);
}

void KVStoryboard::OnTrackAdded()
{
  const int w = std::max(32, names->preferredWidth());
  // With an unchanged width the header and bars stay as they are. The minimum of 32 is the one
  // used in the constructor.
  if (w == headerWidth) return;
  headerWidth = w;
  names->setFixedWidth(w + 4);
  layoutBars();
}

void KVStoryboard::SelectAllClips(int a)
{
  if (!m_project) return;
  {
    KLLocker lock;
    KLProjectSelectAll(m_project, a);
  }
  // The lock is released before the repaint is asked for.
  area->update();
}

void KVStoryboard::DeleteClips()
{
  // The destructor sets area to null, hence the test here and in the other forwarding methods.
  if (area) area->DeleteClips();
}

void KVStoryboard::ShiftSelectedClips(double dt)
{
  if (area) area->ShiftSelectedClips(dt);
}

void KVStoryboard::zoomin()
{
  const KVTimeGeometry before = geometry;
  // geometry answers false when the zoom changed nothing, and then there is nothing to publish.
  if (geometry.zoomin(zoomCenterTime())) publish(before);
}

void KVStoryboard::zoomout()
{
  const KVTimeGeometry before = geometry;
  if (geometry.zoomout(zoomCenterTime())) publish(before);
}

void KVStoryboard::StepLeft()
{
  if (!m_project) return;
  double t;
  {
    KLLocker lock;
    t = KVPreviousEditPoint(m_project, geometry.currentTime);
  }
  setCurrentTime(t);
}

void KVStoryboard::StepRight()
{
  if (!m_project) return;
  double t;
  {
    KLLocker lock;
    t = KVNextEditPoint(m_project, geometry.currentTime);
  }
  setCurrentTime(t);
}

void KVStoryboard::CutSelectedClips(double t)
{
  if (area) area->CutSelectedClips(t);
}

void KVStoryboard::hscrolling(int)
{
  // Drops the echo of publish's own calls to the range bar; only movements made outside publish go
  // on.
  if (m_publishing) return;
  const KVTimeGeometry before = geometry;
  if (geometry.hscroll(rangeBar->button()->leftValue(), rangeBar->button()->rightValue())) publish(before);
}

void KVStoryboard::OnEndOperation() { emit EndOperationSignal(); }

void KVStoryboard::tscroll(double t)
{
  const KVTimeGeometry before = geometry;
  geometry.tscroll(t);
  publish(before);
}

// Runs during a drag. The ends are snapped in place and shown on the bar, while geometry and the
// render wait for SegmentChanged. Without a project the ends are shown as they were dragged.
void KVStoryboard::SelSegChanging(double a, double b, unsigned flags)
{
  if (m_project) {
    KVEditPoints points;
    KLProject* p = m_project;
    points.next = [p](double x) {
      // Each query takes the lock for itself, so it is not held over the whole snapping.
      KLLocker lock;
      return KVNextEditPoint(p, x);
    };
    points.previous = [p](double x) {
      KLLocker lock;
      return KVPreviousEditPoint(p, x);
    };
    KVSnapSegment(&a, &b, flags, points, segmentBar->width(), geometry.visibleStart, geometry.visibleEnd);
  }
  segmentBar->setSegment(a, b);
}

// --- events -----------------------------------------------------------------

void KVStoryboard::keyPressEvent(QKeyEvent* event)
{
  const double frame = 1.0 / geometry.frameRate;
  switch (event->key()) {
  case Qt::Key_Left:
    // One frame at a time, 0.04 s at 25 fps, kept inside the extent: from 0.02 with an extent
    // starting at 0, the left key goes to 0 and not to -0.02.
    setCurrentTime(std::max(geometry.currentTime - frame, geometry.extentStart));
    return;
  case Qt::Key_Right:
    setCurrentTime(std::min(geometry.currentTime + frame, geometry.extentEnd));
    return;
  // These keys do nothing here, but returning without ignore leaves the event accepted, so it does
  // not travel on to the parent widget.
  case Qt::Key_A:
  case Qt::Key_S:
  case Qt::Key_W:
  case Qt::Key_X:
  case Qt::Key_Z:
  case Qt::Key_Tab:
  case Qt::Key_Backspace:
    return;
  default:
    event->ignore();
  }
}

// Places everything by hand from the window size. For a width of 1000, a headerWidth of 100 and a
// scrollBarWidth of 16, the bars start at 108 and are 873 wide. The lower limit of 1 keeps sizes
// positive in a very small window.
void KVStoryboard::layoutBars()
{
  const int W = width(), H = height();
  const int X = headerWidth + 8;
  const int L = std::max(1, W - headerWidth - scrollBarWidth - 11);
  if (m_strip) m_strip->setGeometry(X, 0, L, 4);
  // A widget without a size hint reports -1, so a fixed height stands in; with both fallbacks the
  // splitter starts at 4 + 14 + 24 = 42.
  const int segH = segmentBar->sizeHint().height() > 0 ? segmentBar->sizeHint().height() : 14;
  segmentBar->setGeometry(X, 4, L, segH);
  const int rulerH = ruler->sizeHint().height() > 0 ? ruler->sizeHint().height() : 24;
  ruler->setGeometry(X, 4 + segH, L, rulerH);
  const int barH = rangeBar->sizeHint().height();
  const int barY = H - barH - 3;
  const int top = 4 + segH + rulerH;
  splitter->setGeometry(4, top, std::max(1, W - 7), std::max(1, barY - top));
  rangeBar->setGeometry(X, barY, L, barH);
  // The two buttons share the header's width. Integer division leaves one pixel free when it is
  // odd: 101 gives 50 each.
  zoomInButton->setGeometry(4, barY, headerWidth / 2, barH);
  zoomOutButton->setGeometry(4 + headerWidth / 2, barY, headerWidth / 2, barH);
}

void KVStoryboard::resizeEvent(QResizeEvent*) { layoutBars(); }

void KVStoryboard::closeEvent(QCloseEvent* event) { event->accept(); }
