/*
 * Shows the frame at the preview's current time and plays a range of the timeline with sound. A
 * still frame goes through showFrame(), which takes it from the frame cache or renders it on the
 * spot. A playback is a loop inside play(), on the thread that handles the events: it writes sound
 * a block ahead, works out the frame due from a clock and fetches it from the ahead renderer.
 * stopPlayback() flags that loop, which cleans up when it next looks, so `playing` can be false
 * while `playLoop` is still true. Changing the timeline, a track, the cache or the frame settings
 * halts playback first. Model changes may come from other threads and are gathered under
 * correctionLock until flushCorrections() applies them.
 */
#include "trpreviewwindow_gui.h"

#include "kltrimbar_gui.h"
#include "widgets/kvvolumeindicator_gui.h"
#include "nataudioreplay.h"

#include "shell/klevents.h"
#include "shell/klmanual.h"
#include "shell/klprefs.h"
#include "core/klshell.h"
#include "core/klcore.h"
#include "core/kllockheld.h"
#include "core/klpicture.h"
#include "core/klprojectfile.h"
#include "render/klbackground.h"
#include "render/klahead.h"
#include "render/klrender.h"
#include "core/klinstance.h"
#include "host/klsvc_picsound.h"
#include "widgets/klnumber_gui.h"
#include "widgets/klparams_gui.h"  // the seek bar header holds a PopupInfo pointer
#include "widgets/kltimebars_gui.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QThread>
#include <QToolButton>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <cstring>

namespace {

// Set by the constructor and cleared by the destructor, so create() can make a new window after
// the old one is gone.
TRPreviewWindow* g_instance = nullptr;

// Low byte first whatever the machine's byte order: 0x1234 is written as 34 12. False on a short
// write.
bool putU16(FILE* f, uint16_t v)
{
  const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  return std::fwrite(b, 1, 2, f) == 2;
}

bool putU32(FILE* f, uint32_t v)
{
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return std::fwrite(b, 1, 4, f) == 4;
}

// On a short read *v keeps its old value.
bool getU32(FILE* f, uint32_t* v)
{
  uint8_t b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

} // namespace

// Kind 4 asks for a playback to start, kind 5 settles one that has ended; event() handles both.
TRPreviewEvent::TRPreviewEvent(int k) : QEvent(KLEventType(KL_EVENT_PREVIEW)), kind(k) {}

TRPreviewWindow* TRPreviewWindow::create(QWidget* workspace)
{
  // The constructor stores the pointer in g_instance itself. `workspace` counts on the call that
  // makes the window and is ignored afterwards.
  if (!g_instance) new TRPreviewWindow(workspace);
  return g_instance;
}

TRPreviewWindow* TRPreviewWindow::instance() { return g_instance; }

TRPreviewWindow::TRPreviewWindow(QWidget* parent) : QMainWindow(parent)
{
  g_instance = this;
  setObjectName(QStringLiteral("TRPreviewWindow"));
  setWindowTitle(tr("Preview"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  auto* central = new QWidget(this);
  auto* grid = new QGridLayout(central);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  workArea = new TRWorkArea(this, central);
  grid->addWidget(workArea, 0, 0);
  grid->setRowStretch(0, 1);
  trimBar = new KLTrimBar(central);
  trimBar->setObjectName(QStringLiteral("KLTrimBar"));
  trimBar->seekBar->setObjectName(QStringLiteral("KLSeekBar"));
  grid->addWidget(trimBar, 1, 0);

  auto* bar = new QFrame(central);
  bar->setFixedHeight(24);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // Makes one tool button in the row. `kind` 1 makes it checkable, 2 makes it repeat while held
  // down, 0 leaves it plain; `stretch` is its share of the width.
  auto button = [&](const char* name, const char* tip, void (TRPreviewWindow::*slot)(), int kind, int stretch,
                    const char* text) {
    auto* b = new QToolButton(bar);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(tr(tip));
    b->setText(QString::fromUtf8(text));
    b->setAutoRaise(true);
    b->setCheckable(kind == 1);
    b->setAutoRepeat(kind == 2);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(b, &QToolButton::clicked, this, slot);
    row->addWidget(b, stretch);
    return b;
  };
  inButton = button("tbb_inpoint", "Set IN-point (I)", &TRPreviewWindow::tb_inpoint, 0, 1, "[");
  outButton = button("tbb_outpoint", "Set OUT-point (O)", &TRPreviewWindow::tb_outpoint, 0, 1, "]");
  playIOButton = button("tbb_playio", "Play IN-OUT segment (P)", &TRPreviewWindow::tb_playio, 1, 1, "[▶]");
  playButton = button("tbb_play", "Playback (Space)", &TRPreviewWindow::tb_play, 1, 2, "▶");
  backButton = button("tbb_back", "Frame step backward (Left arrow)", &TRPreviewWindow::tb_back, 2, 1, "◀|");
  nextButton = button("tbb_next", "Frame step forward (Right arrow)", &TRPreviewWindow::tb_next, 2, 1, "|▶");
  loopButton = button("tbb_loop", "Toggle loop on/off", &TRPreviewWindow::tb_loop, 1, 1, "↻");
  proxiesButton = button("tbb_proxies", "Use proxies", &TRPreviewWindow::tb_proxies, 1, 1, "P");
  scaleBox = new QComboBox(bar);
  scaleBox->setObjectName(QStringLiteral("cb_previewscale"));
  scaleBox->setToolTip(tr("Preview scale"));
  scaleBox->setFocusPolicy(Qt::NoFocus);
  // The item data is the divisor, with 0 for Auto; setPreviewScale() finds the row again by this
  // value, so the order of the rows is free.
  for (auto [text, divisor] : {std::pair{"Full", 1}, {"1/2", 2}, {"1/4", 4}, {"Auto", 0}})
    scaleBox->addItem(tr(text), divisor);
  // activated comes from the user's choice and not from setCurrentIndex(), so setPreviewScale()
  // can set the row without being called back.
  connect(scaleBox, &QComboBox::activated, this, [this](int i) { setPreviewScale(scaleBox->itemData(i).toInt()); });
  row->addWidget(scaleBox, 1);
  grid->addWidget(bar, 2, 0);
  setCentralWidget(central);

  connect(trimBar, &KLTrimBar::currentTimeChanged, this, &TRPreviewWindow::seekerTimeChanged);
  connect(trimBar, &KLTrimBar::ioSegmentChanged, this, &TRPreviewWindow::seekerIOSegmentChanged);
  setFocusPolicy(Qt::ClickFocus);
  // haltPlayback() and Correction() use it without a null check, so it has to exist for as long as
  // the window does.
  ahead = new KLAheadRender;
  workArea->setMouseMode(TR_MOUSE_PAN);
  workArea->setDisplayMode(0);
  // Connected when the dialog already exists: the end of an operation there applies the gathered
  // corrections, and its keys act as if typed here.
  if (KVParamDlg* effects = KVParamDlg::instance()) {
    connect(effects, &KVParamDlg::EndOperationSignal, this, &TRPreviewWindow::flushCorrections);
    connect(effects, &KVParamDlg::keyPressed, this, &TRPreviewWindow::slotExternalKeyPressed);
  }
}

TRPreviewWindow::~TRPreviewWindow()
{
  if (g_instance == this) g_instance = nullptr;
  delete ahead;
  // The cache is not owned here, so the pointer is dropped and nothing is deleted.
  frameCache = nullptr;
  // Both scrub buffers come from malloc in growBuffer(), hence free and not delete.
  std::free(scrubSamples);
  std::free(scrubPCM);
}

int TRPreviewWindow::minimumWindowWidth() const { return trimBar->minimumSizeHint().width(); }

void TRPreviewWindow::placeOnCursor(const KLDNDData& record)
{
  if (timeline) timeline->placeOnCursor(record);
}

void TRPreviewWindow::exportDialog()
{
  if (timeline) timeline->exportDialog();
}

void TRPreviewWindow::settingsDialog()
{
  if (timeline) timeline->settingsDialog();
}

void TRPreviewWindow::setTimeline(TRPreviewTimeline* t)
{
  // Before the swap, because stopPlayback() hands the cursor's time to `timeline`, which has to be
  // the old one at that point.
  haltPlayback();
  timeline = t;
  if (t) currentTime = t->currentTime();
  // Another timeline may share the frame settings of the last one: the
  // caption follows it all the same.
  updateCaption();
}

void TRPreviewWindow::updateCaption()
{
  if (!timeline) {
    setWindowTitle(tr("Preview"));
    return;
  }
  // For example "Preview:  Name  [1920x1080, 25.00fps]".
  setWindowTitle(tr("Preview:  ") + timeline->name() +
                 QStringLiteral("  [%1x%2, %3fps]").arg(frameWidth).arg(frameHeight).arg(frameRate, 0, 'f', 2));
}

void TRPreviewWindow::setRenderTrack(KLTrack* track)
{
  // Setting the same track again leaves a playback running, but the frame below is shown anew all
  // the same.
  if (track != renderTrack) haltPlayback();
  {
    // The window's track and the cache's track change together under the mutex, which is released
    // before showFrame() starts to render.
    QMutexLocker lock(&mutex);
    renderTrack = track;
    if (frameCache) frameCache->setTrack(track);
  }
  showFrame();
}

void TRPreviewWindow::setSoundTrack(KLTrack* track)
{
  if (track != soundTrack) haltPlayback();
  QMutexLocker lock(&mutex);
  soundTrack = track;
}

void TRPreviewWindow::setFrameCache(KLBackgroundRender* cache)
{
  if (cache != frameCache) {
    // The playback and its workers read the old cache, so they have to be done with it before the
    // pointer changes.
    haltPlayback();
    // The cache a playback paused goes on once it is no longer shown.
    if (playView.cache && playView.cache == frameCache) {
      playView.cache->resume();
      // Cleared so that play(), whose loop may still be on its way out, does not resume this cache
      // a second time.
      playView.cache = nullptr;
    }
  }
  // The picture shown may be the old cache's current image, so the work area lets go of it first.
  workArea->dropPicture();
  {
    // Corrections read it on any thread, under the model lock.
    KLLocker lock;
    frameCache = cache;
  }
  // Null is allowed and leaves the window without a cache; showFrame() then does nothing.
  if (cache) {
    cache->setFrameSize(int32_t(frameWidth), int32_t(frameHeight), pixelAspect);
    cache->setFrameRate(frameRate);
  }
}

bool TRPreviewWindow::setFrameSettings(uint32_t width, uint32_t height, double pa, double ia, double fps)
{
  // Compared exactly: a call with the values already set returns false and interrupts nothing.
  if (width == frameWidth && height == frameHeight && pa == pixelAspect && ia == imageAspect && fps == frameRate)
    return false;
  // A playback's pictures are of the old size until its loop has returned.
  haltPlayback();
  workArea->dropPicture();
  const bool rateChanged = fps != frameRate;
  frameWidth = width;
  frameHeight = height;
  pixelAspect = pa;
  imageAspect = ia;
  frameRate = fps;
  // The check on fps keeps the division below from a zero rate; the bar then keeps its last frame
  // duration.
  if (rateChanged && fps > 0) {
    trimBar->seekBar->frameRate = fps;
    trimBar->seekBar->frameDuration = 1.0 / fps;
    trimBar->setTimestyle(trimBar->timeStyle);
  }
  if (frameCache) {
    frameCache->setFrameSize(int32_t(width), int32_t(height), pa);
    frameCache->setFrameRate(fps);
  }
  workArea->setDisplayMode(0);
  updateCaption();
  return true;
}

// --- the state chunk --------------------------------------------------------

int TRPreviewWindow::writeState(FILE* f)
{
  // With no file the call reports the chunk's size; with one it returns 1 when everything was
  // written and 0 otherwise. The layout is a 16-bit id, a 32-bit size and eight 32-bit words, of
  // which word 0 holds the display flags and word 3 the safe frame mode. readState() depends on
  // these positions.
  if (!f) return TR_STATE_CHUNK_SIZE;
  bool ok = putU16(f, KL_CHUNK_PREVIEW) && putU32(f, TR_STATE_CHUNK_SIZE) && putU32(f, workArea->displayFlags) &&
            putU32(f, 0) && putU32(f, 2) && putU32(f, uint32_t(safeFrameMode));
  for (int i = 0; i < 4 && ok; i++) ok = putU32(f, 0);
  return ok ? 1 : 0;
}

int TRPreviewWindow::readState(FILE* f)
{
  uint8_t head[6];
  if (!f || std::fread(head, 1, 6, f) != 6) return 0;
  if ((head[0] | head[1] << 8) != KL_CHUNK_PREVIEW) return 0;
  // Read in full before anything is applied, so a chunk that is cut short leaves the settings as
  // they were.
  uint32_t words[8];
  for (uint32_t& w : words)
    if (!getU32(f, &w)) return 0;
  const int safe = int(words[3]);
  const uint32_t flags = words[0];
  if (safe != safeFrameMode || flags != workArea->displayFlags) {
    safeFrameMode = safe;
    workArea->displayFlags = flags;
    workArea->update();
  }
  return 1;
}

// --- showing frames ---------------------------------------------------------

void TRPreviewWindow::showFrame()
{
  if (!renderTrack || !frameCache) return;
  // Without a frame rate a frame counts as 0.04 s, that is 25 per second.
  const double fd = frameRate > 0 ? 1.0 / frameRate : 0.04;
  KLSeekBar* sb = trimBar->seekBar;
  uint32_t flags = 0;
  if (timeline) {
    // Bit 1 comes from the timeline at this frame and bit 2 from the frame after it. Bit 4 is set
    // when the frame starts at the IN-point, bit 8 when it is the last one before the OUT-point:
    // at 25 fps with OUT at 2.0, the frame at 1.96 gets it, since 2.0 - 1.96 - 0.04 is 0. The
    // tolerance absorbs rounding.
    flags |= uint32_t(timeline->timeFlags(currentTime)) & 1;
    flags |= uint32_t(timeline->timeFlags(currentTime + fd)) & 2;
  }
  if (std::fabs(sb->inPoint - currentTime) < 0.00001) flags |= 4;
  if (std::fabs(sb->outPoint - currentTime - fd) < 0.00001) flags |= 8;
  timeFlags = flags;

  // A hit is shown straight from the cache and nothing is rendered.
  if (frameCache->lookup(currentTime)) {
    workArea->setPicture(frameCache->currentImage(), 0, 0, int(frameWidth), int(frameHeight));
  } else {
    KLPicture* pic = KLPicCreate(int(frameWidth), int(frameHeight), 32);
    if (!pic) return;
    workArea->dropPicture();
    renderCount++;
    QByteArray error;
    const int ok = renderFrame(pic, renderTrack, currentTime, pixelAspect, frameRate, &error, useProxies);
    // The cache decides what stays; the frame is always shown from it. A
    // frame of proxies is shown as it is: the cache serves the export too.
    if (ok && useProxies)
      showPlayPicture(pic);
    else if (ok && frameCache->store(pic, currentTime, false) && frameCache->lookup(currentTime))
      workArea->setPicture(frameCache->currentImage(), 0, 0, int(frameWidth), int(frameHeight));
    // Longer texts are cut to the size of `message`.
    if (!error.isEmpty()) std::snprintf(message, sizeof message, "%s", error.constData());
    // Freed on both paths: showPlayPicture() has copied the pixels into shownImage, and the other
    // path shows the cache's image.
    KLPicDestroy(pic);
  }
  workArea->repaint();
  trimBar->setCurrentTime(currentTime);
}

// --- slots ------------------------------------------------------------------

void TRPreviewWindow::seekerTimeChanged(double t)
{
  // The bar does not set currentTime itself; the time goes to the timeline.
  if (timeline) timeline->setCurrentTime(t);
}

void TRPreviewWindow::seekerIOSegmentChanged(double in, double out)
{
  if (timeline) timeline->setPlaySegment(in, out);
  showFrame();
}

void TRPreviewWindow::lookUpdate() { workArea->repaint(); }

void TRPreviewWindow::SetTime(double t)
{
  // Has to come before the new time is stored, because stopPlayback() sets currentTime from the
  // seek bar and would overwrite t.
  stopPlayback();
  {
    // Correction() compares currentTime on whatever thread it runs, so it is written under the
    // lock.
    std::lock_guard<std::mutex> lock(correctionLock);
    currentTime = t;
  }
  // This returns when the sound is over, so the picture follows it.
  if (KLKeyModifiers() & 1024) scrubSound(t);
  showFrame();
}

void TRPreviewWindow::setTimestyle(KLTimeStyle style)
{
  trimBar->setTimestyle(style);
  trimBar->setCurrentTime(trimBar->seekBar->currentTime);
  trimBar->setIO(trimBar->seekBar->inPoint, trimBar->seekBar->outPoint);
}

void TRPreviewWindow::lengthChanged(double start, double end)
{
  stopPlayback();
  if (!renderTrack) return;
  trimBar->seekBar->start = start;
  trimBar->seekBar->end = end;
  trimBar->seekBar->update();
}

void TRPreviewWindow::PRsegmentchanged(double in, double out)
{
  stopPlayback();
  if (!renderTrack) return;
  if (frameCache) frameCache->setRange(in, out);
  {
    // Both ends change under one lock, so Correction() does not compare against a new start and an
    // old end.
    std::lock_guard<std::mutex> lock(correctionLock);
    segmentIn = in;
    segmentOut = out;
  }
  trimBar->setIO(in, out);
  showFrame();
}

void TRPreviewWindow::Correction(double a, double b)
{
  // Reached from wherever the model changed, with the model lock held: it
  // never waits for another thread. From another thread the playback loop
  // is asked to stop, and does so on its next pass.
  if (QThread::currentThread() == thread()) stopPlayback();
  else if (playing) stopAsked = true;
  // Frames rendered ahead or kept before the change are of the old model.
  ahead->invalidate(a, b);
  if (frameCache) frameCache->pause();
  std::lock_guard<std::mutex> lock(correctionLock);
  // Changes that touch neither the segment nor the frame shown are not gathered. With a segment of
  // 2 to 5 and the cursor at 7, a change of 5 to 6 is left out, while 6 to 7 counts because the
  // cursor's test includes both ends.
  if ((a < segmentOut && b > segmentIn) || (a <= currentTime && currentTime <= b)) {
    pendingCount++;
    // Several changes merge into one range that covers them all: 1 to 2 and 8 to 9 become 1 to 9.
    pendingStart = std::min(pendingStart, a);
    pendingEnd = std::max(pendingEnd, b);
  }
}

void TRPreviewWindow::CorrectionAudio(double, double) {}

// Takes the gathered range and empties it under the lock, then invalidates and renders outside it,
// so a Correction() on another thread is not held up by the rendering.
void TRPreviewWindow::flushCorrections()
{
  double a, b;
  {
    std::lock_guard<std::mutex> lock(correctionLock);
    if (pendingCount == 0) return;
    a = pendingStart;
    b = pendingEnd;
    pendingCount = 0;
    // Start and end are reset the wrong way round, so that the min and max in Correction() take
    // over the ends of the next change.
    pendingStart = 1000000.0;
    pendingEnd = -1.0;
  }
  if (frameCache) frameCache->invalidateRange(a, b);
  showFrame();
}

void TRPreviewWindow::zoomIn() { workArea->zoomIn(); }
void TRPreviewWindow::zoomOut() { workArea->zoomOut(); }
void TRPreviewWindow::tb_zoombox() { workArea->zoomBox(KLKeyModifiers() & 1024); }
// Choosing the mode that is already on goes back to plain; tb_region() works the same way.
void TRPreviewWindow::tb_pan() { workArea->setMouseMode(mouseMode != TR_MOUSE_PAN ? TR_MOUSE_PAN : TR_MOUSE_PLAIN); }

void TRPreviewWindow::tb_region()
{
  workArea->setMouseMode(mouseMode != TR_MOUSE_REGION ? TR_MOUSE_REGION : TR_MOUSE_PLAIN);
}

void TRPreviewWindow::tb_frame()
{
  workArea->displayFlags &= ~uint32_t(TR_SHOW_OUTLINE);
  workArea->repaint();
}

// Posted and not called, so the click or key handler returns before play() begins its long loop.
// The range waits in playStart and playEnd, where a later request replaces it.
void TRPreviewWindow::startRequest(double start, double end)
{
  playStart = start;
  playEnd = end;
  QCoreApplication::postEvent(this, new TRPreviewEvent(4));
}

void TRPreviewWindow::tb_play()
{
  KLSeekBar* sb = trimBar->seekBar;
  // A click has already toggled the button by now, so unchecked means stop. `playing` catches the
  // case of a range started with the other play button.
  if (!playButton->isChecked() || playing) {
    stopPlayback();
    playButton->setChecked(false);
  } else if (sb->end > sb->currentTime) {
    startRequest(sb->currentTime, sb->end);
  }
}

void TRPreviewWindow::tb_playio()
{
  KLSeekBar* sb = trimBar->seekBar;
  if (!playIOButton->isChecked() || playing) {
    stopPlayback();
    playIOButton->setChecked(false);
  } else {
    // The range is not checked here; play() refuses one that is empty or reversed.
    startRequest(sb->inPoint, sb->outPoint);
  }
}

// The Loop button's state is read by the playback loop.
void TRPreviewWindow::tb_loop() {}
void TRPreviewWindow::tb_proxies() { setUseProxies(proxiesButton->isChecked()); }

// A playback takes the switch as it starts; a still frame shows it at once.
void TRPreviewWindow::setUseProxies(bool on)
{
  // Set before the comparison so that the button also follows callers other than itself.
  // setChecked() does not emit clicked, so this does not come back through tb_proxies().
  proxiesButton->setChecked(on);
  if (useProxies == on) return;
  useProxies = on;
  if (!playing) showFrame();
}
bool TRPreviewWindow::isPlaying() { return playing; }

bool TRPreviewWindow::event(QEvent* e)
{
  // Start and stop requests end here, everything else goes on to the base class. play() runs its
  // whole playback inside this handler and returns when it is over, so further events arrive
  // through the loop's own processEvents().
  if (e->type() != KLEventType(KL_EVENT_PREVIEW)) return QMainWindow::event(e);
  const int kind = static_cast<TRPreviewEvent*>(e)->kind;
  // A start asked for while a stopped playback's loop is still returning
  // waits for it: the two would share the render thread's pictures.
  if (kind == 4 && !playing && playLoop) QCoreApplication::postEvent(this, new TRPreviewEvent(4));
  else if (kind == 4 && !playing) play();
  else if (kind == 5) stopPlayback();
  return true;
}

// Writes the block's peaks in dB into `levels`, one value per channel for each 1/25 s of the
// playback. A slot the block does not fill is left to the next block: at 44100 Hz a slot is 1764
// frames, so a first block of 22050 frames fills slots 0 to 11, and slot 12 would need 22932.
void TRBlockLevels(float* levels, size_t count, const KLSound* block, int64_t frames, double playStart)
{
  const int ch = block->Channels;
  if (ch <= 0 || block->Rate == 0) return;
  frames = std::min<int64_t>(frames, block->Frames);
  // Index of the slot the block starts in, rounded down to its first channel. A stereo block 0.5 s
  // after playStart gives 25.005, so 25, then 24: slot 12, left channel. That is the slot the
  // block before it could not fill.
  size_t p = size_t(std::max(0.0, (block->T0 - playStart + 0.0001) * ch * 25));
  p -= p % size_t(ch);
  const double step = block->Rate / 25.0;
  const int64_t length = std::llround(step);
  for (int64_t slot = 0;; slot++) {
    // Worked out from the slot number each time and not summed up, so a rate that 25 does not
    // divide causes no drift.
    const int64_t from = int64_t(slot * step);
    if (p + size_t(ch) > count || from + length > frames) break;
    for (int c = 0; c < ch; c++) {
      float peak = 0;
      for (int64_t f = from; f < from + length; f++) peak = std::max(peak, std::fabs(block->Samples[f * ch + c]));
      // Full scale, 1.0, is 0 dB and 0.5 is about -6 dB. Silence gets the lowest float because the
      // logarithm of 0 is not finite.
      levels[p + size_t(c)] = peak == 0.0f ? -FLT_MAX : float(20.0 * std::log10(double(peak)));
    }
    p += size_t(ch);
  }
}

// When set, it is asked by name before a playback or scrub buffer is allocated; returning false
// makes that allocation count as failed.
bool (*TRPlaybackBufferHook)(const char* which) = nullptr;

namespace {

bool bufferAllowed(const char* which) { return !TRPlaybackBufferHook || TRPlaybackBufferHook(which); }

KLSound* newBlock(const char* which, double t0, double t1, int rate, int channels)
{
  return bufferAllowed(which) ? klsvc::KLSoundNew(t0, t1, uint32_t(rate), uint32_t(channels)) : nullptr;
}

// The sound of one playback: a block buffer sized by the frame count the
// renderer fills, the first block kept for loop restarts, the PCM buffer and
// the meter's levels. Every buffer is checked, so a failed allocation ends
// playback with a message instead of a crash.
struct PlaySound {
  KLInstance inst;
  KLTrack* track = nullptr;
  int rate = 44100, channels = 2, bits = 16;
  double playStart = 0;
  // The block each streamed step renders into. A short range has a single block, and then `first`
  // points to the same one.
  KLSound* work = nullptr;
  KLSound* first = nullptr;
  uint8_t* pcm = nullptr;
  // Bytes allocated in pcm, which may be more than the last conversion used.
  int64_t pcmSize = 0;
  float* levels = nullptr;
  size_t levelCount = 0;
  // Left empty when playback fails without a text; play() then shows no message.
  QByteArray error;

  ~PlaySound()
  {
    // A short range uses one block under both names, which must be freed once.
    if (first != work) klsvc::KLSoundFree(first);
    klsvc::KLSoundFree(work);
    std::free(pcm);
    std::free(levels);
  }
  // Renders [t0, t1] into the sound; false with the reason in error.
  bool render(KLSound* s, double t0, double t1)
  {
    // The block is used again for each step; whatever the renderer does not write has to be
    // silence and not the last step's sound.
    std::memset(s->Samples, 0, size_t(s->Frames) * s->Channels * sizeof(float));
    // The last step can be shorter than the buffer, and blockFrames() takes the real length from
    // these times.
    s->T0 = t0;
    s->T1 = t1;
    KLInstanceInit(&inst);
    inst.CallContext.Kind = KL_CALL_SOUND_RENDER;
    // The model held shared, as the frames rendered ahead hold it: the sound
    // renders beside them instead of waiting for those under way.
    KLLockShared();
    const int ok = RenderAudioFrames(&inst, track, t0, t1, rate, channels, s->Samples, s->Frames);
    // Released before the result is looked at, so the failing path does not return with the lock
    // held.
    KLUnlockShared();
    if (!ok) {
      error = inst.CallContext.ErrorText && *inst.CallContext.ErrorText
                  ? QByteArray("Playback error: ") + inst.CallContext.ErrorText
                  : QByteArray();
      return false;
    }
    return true;
  }
  // Frames of [T0, T1] the PCM conversion takes, not beyond the buffer.
  int64_t blockFrames(const KLSound* s) const
  {
    // The small addition keeps a product such as 22049.9999999 from losing its last frame.
    return std::min<int64_t>(int64_t((s->T1 - s->T0) * rate + 0.0001), s->Frames);
  }
  void fillLevels(const KLSound* s) { TRBlockLevels(levels, levelCount, s, blockFrames(s), playStart); }
  // The block as PCM in pcm; 0 when it cannot be had (error says why).
  int64_t toPCM(KLSound* s)
  {
    // Called without a buffer it gives the bytes needed; the second call fills the buffer.
    const int64_t need = klsvc::KLSoundToPCM(s, nullptr, uint32_t(rate), uint32_t(channels), bits);
    if (need <= 0) return 0;
    if (need > pcmSize) {
      // When realloc fails the old buffer stays valid and in pcm, and the destructor frees it.
      auto* bigger = bufferAllowed("pcm") ? static_cast<uint8_t*>(std::realloc(pcm, size_t(need))) : nullptr;
      if (!bigger) {
        error = "Playback error: No memory";
        return 0;
      }
      pcm = bigger;
      pcmSize = need;
    }
    return klsvc::KLSoundToPCM(s, pcm, uint32_t(rate), uint32_t(channels), bits);
  }
};

}  // namespace

namespace {

// Grows a buffer to hold `need` units of `size` bytes; the old contents are
// not kept. False, with the capacity 0, when memory cannot be had.
template <typename T>
bool growBuffer(T*& buffer, int64_t& capacity, int64_t need, const char* which)
{
  // `need` and `capacity` count elements, not bytes. The old buffer is freed before the new one is
  // asked for, so the two are not held at once.
  if (need <= capacity) return true;
  std::free(buffer);
  buffer = bufferAllowed(which) ? static_cast<T*>(std::malloc(size_t(need) * sizeof(T))) : nullptr;
  capacity = buffer ? need : 0;
  return buffer;
}

}  // namespace

// Plays the sound of the next scrubFrames frames from t and waits for its end. Whatever is missing
// or fails ends it quietly, and SetTime() goes on to show the frame.
void TRPreviewWindow::scrubSound(double t)
{
  const int n = KLPreferences().scrubFrames;
  if (!timeline || !soundTrack || n <= 0 || !(frameRate > 0)) return;
  NatAudioReplay* out = replay ? replay : soundReplay();
  // Another player's sound is not cut off by a scrub.
  if (out->isOpen()) return;
  int rate = 44100, channels = 2, bits = 16;
  timeline->soundFormat(&rate, &channels, &bits);
  channels = std::clamp(channels, 1, 2);
  if (rate <= 0) return;
  const double t1 = t + n / frameRate;
  // The frames the renderer fills for [t, t1], counted from the two ends:
  // n x rate / frame rate alone can be one short of them.
  const int64_t counted = int64_t(rate * t1 + 0.0001) - int64_t(rate * t + 0.0001);
  // The larger count wins. With one frame at 29.97 fps, 44100 Hz and t = 2 / 29.97, the ends give
  // 4414 - 2942 = 1472 frames, while the length alone gives 1471.
  const int64_t frames = std::max<int64_t>({counted, int64_t(n * double(rate) / frameRate + 0.0001), 1});
  // Frames is a 32-bit field; half its range leaves room for two channels in the sample count.
  if (frames > int64_t(UINT32_MAX) / 2) return;
  if (!growBuffer(scrubSamples, scrubSampleCapacity, frames * channels, "scrub sound")) return;
  // A view over the window's own sample buffer, which is kept for the next scrub; it must not go
  // to KLSoundFree().
  KLSound sound{};
  sound.T0 = t;
  sound.T1 = t1;
  sound.Frames = uint32_t(frames);
  sound.Rate = uint32_t(rate);
  sound.Channels = uint16_t(channels);
  sound.Samples = scrubSamples;
  std::memset(scrubSamples, 0, size_t(frames) * size_t(channels) * sizeof(float));
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.CallContext.Kind = KL_CALL_SOUND_RENDER;
  if (!RenderAudioFrames(&inst, soundTrack, t, t1, rate, channels, scrubSamples, frames)) return;
  const int64_t bytes = klsvc::KLSoundToPCM(&sound, nullptr, uint32_t(rate), uint32_t(channels), bits);
  if (bytes <= 0 || !growBuffer(scrubPCM, scrubPCMCapacity, bytes, "scrub pcm")) return;
  klsvc::KLSoundToPCM(&sound, scrubPCM, uint32_t(rate), uint32_t(channels), bits);
  if (!out->open(channels, rate, bits)) return;
  // The block is queued while paused, so the output starts with all of it there.
  out->setPaused(true);
  const bool queued = out->write(scrubPCM, bytes);
  out->setPaused(false);
  // The device takes the block at once into its own buffer: the sound is
  // over when it has and its length has passed. A device that stalls does
  // not hold the window for more than a second beyond that.
  const int64_t lengthMs = bytes * 1000 / (int64_t(rate) * channels * (bits / 8));
  // Timed from the moment the output runs. One frame at 25 fps in 16-bit stereo at 44100 Hz is
  // 7056 bytes, so 7056000 / 176400 = 40 ms; the wait below then takes at least about 40 ms and
  // gives up near 1040 ms.
  QElapsedTimer clock;
  clock.start();
  while (queued && clock.elapsed() < lengthMs + 1000 && (clock.elapsed() < lengthMs || out->blocksInFlight() > 0))
    QThread::msleep(5);
  // Closed after a failed write too: an output left open would make the next scrub return at the
  // isOpen() check.
  out->close();
}

// Starts the frames rendered ahead from `position`. play() calls it at the start and again in
// mid-loop when the scale changes; the numbering of the frames goes on unbroken.
void TRPreviewWindow::beginPlayView(int64_t position)
{
  // Remembers the cache this playback pauses, so that the same one is resumed even when frameCache
  // has changed by then.
  playView = {frameCache};
  KLAheadSettings s;
  s.track = renderTrack;
  s.cache = frameCache;
  s.start = playStart;
  s.end = playEnd;
  s.fps = frameRate;
  s.pixelAspect = pixelAspect;
  // A scaled playback composes at the smaller size; the work area shows it
  // in the full frame's place.
  const int divisor = playDivisor = renderDivisor;
  // 1920x1080 with divisor 4 is composed at 480x270; a side does not fall below 1.
  s.width = std::max(1, int32_t(std::lround(double(frameWidth) / divisor)));
  s.height = std::max(1, int32_t(std::lround(double(frameHeight) / divisor)));
  s.previewScale = 1.0 / divisor;
  s.previewProxies = useProxies ? 1 : 0;
  // The frames kept for loops share the render engine's memory setting.
  ahead->start(s, position, loopButton->isChecked(), RenderGetMemoryLimit());
}

void TRPreviewWindow::play()
{
  // playLoop keeps a second playback from starting inside the first one's processEvents(), and
  // `closed` turns down requests still queued after shutdown().
  if (!renderTrack || !timeline || playEnd <= playStart || playLoop || closed) return;
  NatAudioReplay* out = replay ? replay : soundReplay();
  // The frames are the workers' own; one picture of the size is asked for
  // here so that a size memory cannot hold ends the playback at once.
  KLPicture* probe = KLPicCreate(int(frameWidth), int(frameHeight), 32);
  if (!probe) {
    KLStatusMessage("%s", tr("Playback error: No memory").toUtf8().constData());
    return;
  }
  KLPicDestroy(probe);
  // True until the last line of this method. From here on failures clear `ok` or leave the loop
  // instead of returning, so that the cache and the render sound paused below are let go again.
  playLoop = true;
  // Drops a stop that was asked for during an earlier playback.
  stopAsked = false;
  beginPlayView();
  if (frameCache) frameCache->pause();
  RenderSoundPause(1);

  PlaySound sound;
  const bool hasSound = soundTrack && timeline->soundOn();
  KVVolumeIndicator* meter = nullptr;
  const double duration = playEnd - playStart;
  bool streaming = false;
  double firstLength = duration;
  bool ok = true;
  if (hasSound) {
    timeline->soundFormat(&sound.rate, &sound.channels, &sound.bits);
    sound.channels = std::clamp(sound.channels, 1, 2);
    sound.track = soundTrack;
    sound.playStart = playStart;
    const int64_t bytesPerSecond = int64_t(sound.rate) * sound.channels * sound.bits / 8;
    // Ranges under 500000 bytes are rendered as one block, longer ones in steps of half a second.
    // At 44100 Hz, 16-bit stereo, 176400 bytes a second, the limit is about 2.83 s.
    streaming = !(duration * double(bytesPerSecond) < 500000);
    const double blockLength = streaming ? 0.5 : duration;
    firstLength = std::min(blockLength, duration);
    meter = timeline->volumeMeter();
    // A hidden meter is treated as none.
    if (meter && !meter->isVisible()) meter = nullptr;
    if (meter) meter->setChannels(sound.channels);
    sound.work = newBlock("sound", playStart, playStart + blockLength, sound.rate, sound.channels);
    sound.first = !streaming ? sound.work
                             : newBlock("first", playStart, playStart + blockLength, sound.rate, sound.channels);
    // One entry per channel for every started 1/25-s slot of the range.
    sound.levelCount = size_t(std::ceil(duration * 25 - 0.0001)) * size_t(sound.channels);
    // At least one entry is asked for, so a null result means there was no memory.
    if (bufferAllowed("levels"))
      sound.levels = static_cast<float*>(std::malloc(std::max<size_t>(sound.levelCount, 1) * sizeof(float)));
    // Slots that no block fills keep -50 dB. A range of 1.5 s has 38 slots, and the last,
    // half-covered one stays at this value.
    if (sound.levels) std::fill(sound.levels, sound.levels + sound.levelCount, -50.0f);
    if (!sound.work || !sound.first || !sound.levels) {
      sound.error = "Playback error: No memory";
      ok = false;
    } else if (!out->open(sound.channels, sound.rate, sound.bits)) {
      // A format the output refuses (or no output at all) is said, not
      // played as silence.
      sound.error = "Playback error: The sound output could not be opened";
      ok = false;
    }
  }
  // Set even when preparing has failed: the event posted at the end then gets past the check in
  // stopPlayback(), which unchecks the play buttons.
  playing = true;
  stopRequest = false;
  if (ok && hasSound) {
    int64_t n = 0;
    ok = sound.render(sound.first, playStart, playStart + firstLength) && (n = sound.toPCM(sound.first)) > 0;
    if (ok) {
      sound.fillLevels(sound.first);
      // Held until the clock below starts, so that sound and picture begin together.
      out->setPaused(true);
      ok = out->write(sound.pcm, n);
      if (!ok) sound.error = "Playback buffering error";
    }
  }
  QElapsedTimer clock;
  clock.start();
  if (ok && hasSound) out->setPaused(false);
  qint64 offsetMs = 0;
  // `position` counts on over loop passes: with 50 frames a pass at 25 fps, 0.42 s into the third
  // pass is 2 x 50 + 10 = 110.
  int64_t passes = 0, position = 0, lastPosition = -1;
  double nextBlockStart = playStart;
  size_t lastLevelIndex = size_t(-1);
  while (ok && !stopRequest) {
    double t = double(clock.elapsed() - offsetMs) * 0.001;
    // Each block is written when the one before it is due to start, which keeps the sound one
    // block ahead. For a range from 0, the block at 0.5 is written at once and the block at 1.0
    // when the clock reaches 0.5.
    if (hasSound && streaming && playStart + t >= nextBlockStart) {
      nextBlockStart += firstLength;
      // Past the end there is nothing more to write in this pass; the last block is cut to what is
      // left of the range.
      if (nextBlockStart < playEnd - 0.00001) {
        const double length = std::min(firstLength, playEnd - nextBlockStart);
        int64_t n = 0;
        if (!sound.render(sound.work, nextBlockStart, nextBlockStart + length) ||
            (n = sound.toPCM(sound.work)) <= 0) {
          ok = false;
          break;
        }
        sound.fillLevels(sound.work);
        if (!out->write(sound.pcm, n)) {
          sound.error = "Playback buffering error";
          ok = false;
          break;
        }
      }
    }
    if (t + playStart >= playEnd) {
      if (!loopButton->isChecked()) break;
      if (hasSound) {
        // Converted again because pcm holds the last streamed block by now. Keeping `first` spares
        // a new render at the moment the loop turns.
        const int64_t n = sound.toPCM(sound.first);
        if (n <= 0 || !out->write(sound.pcm, n)) {
          if (sound.error.isEmpty()) sound.error = "Playback buffering error";
          ok = false;
          break;
        }
      }
      // Back to the start, so the streaming test above holds on the next turn and queues the
      // second block at once.
      nextBlockStart = playStart;
      passes++;
      // Takes the finished pass off the clock, which is not restarted: with a range of 2 s, 2003
      // ms becomes 0.003 s into the new pass.
      offsetMs += qint64((playEnd - playStart) * 1000.0);
      t = double(clock.elapsed() - offsetMs) * 0.001;
    }
    // The frame due: its number in the range, counted on over loop passes,
    // so that the frames rendered ahead run on into the next pass.
    position = passes * ahead->count() + int64_t(t * frameRate);
    ahead->setLoop(loopButton->isChecked());
    // Several turns of the loop fall on the same frame; Auto must weigh it once. The first frame
    // is left out, having had no time to be rendered.
    if (position != lastPosition) {
      // Auto weighs each frame as it comes due: late when the workers have
      // not finished it yet.
      if (previewScale == 0 && lastPosition >= 0)
        renderDivisor = autoScale.frame(!ahead->ready(position), ahead->renderShare(), 1.0 / frameRate);
      lastPosition = position;
    }
    // A new scale, from Auto or the list, renders from the frame due on.
    if (renderDivisor != playDivisor) beginPlayView(position);
    // Keeps the loop from taking a whole processor while it waits for the next frame.
    QThread::msleep(1);
    // Clicks, keys and calls to this window arrive here, so its members can change across this
    // line. A stop shows up as stopRequest in the loop's condition.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    // The loop fetches finished frames and stop requests of other threads
    // itself: nothing is posted to the GUI thread for it.
    takeFrame(position);
    if (stopAsked.exchange(false)) stopPlayback();
    if (meter) {
      // The same index as in TRBlockLevels(): in stereo, 0.43 s gives 21, then 20, which is slot
      // 10. The meter is set once per slot, and not beyond the last one.
      size_t i = size_t(std::max(0.0, sound.channels * 25 * t));
      i -= i % size_t(sound.channels);
      if (i != lastLevelIndex && i + size_t(sound.channels) <= sound.levelCount) {
        meter->setLevels(sound.levels + i);
        lastLevelIndex = i;
      }
    }
  }
  if (!sound.error.isEmpty()) KLStatusMessage("%s", tr(sound.error.constData()).toUtf8().constData());
  // The last frame finished in time is drawn before the cursor settles on
  // it; those under way are let go without waiting for them.
  takeFrame(position);
  ahead->stop();
  if (hasSound && out->isOpen()) {
    out->setPaused(true);
    out->close();
  }
  if (meter) meter->reset();
  // A playback that ran out or failed still has `playing` set, and this event lets stopPlayback()
  // settle the cursor and the buttons. After a stop by the user it finds nothing to do.
  QCoreApplication::postEvent(this, new TRPreviewEvent(5));
  // The cache paused for this playback, unless a new binding let it go.
  if (playView.cache) playView.cache->resume();
  playView = {};
  RenderSoundPause(0);
  stopRequest = false;
  // Last, because event() and shutdown() take this flag to mean that play() is still at work.
  playLoop = false;
}

// For callers about to change what the workers read. Unlike stopPlayback() it waits for them, and
// they hold the model lock shared while rendering, so a caller must not hold that lock. play()
// itself may still be on the stack afterwards.
void TRPreviewWindow::haltPlayback()
{
  stopPlayback();
  ahead->stop();
  ahead->waitIdle();
}

// Returns true while play() is still on the stack; the caller has to let it return and call again.
// False means the window is closed for good, and play() refuses to start from then on.
bool TRPreviewWindow::shutdown()
{
  playButton->setChecked(false);
  playIOButton->setChecked(false);
  stopPlayback();
  if (playLoop) return true;
  closed = true;
  stopPlayback();
  ahead->end();
  return false;
}

void TRPreviewWindow::setPreviewScale(int divisor)
{
  // Other values leave the scale as it is.
  if (divisor != 0 && divisor != 1 && divisor != 2 && divisor != 4) return;
  previewScale = divisor;
  scaleBox->setCurrentIndex(scaleBox->findData(divisor));
  autoScale.reset();
  // A running playback compares this with playDivisor on each turn and changes over by itself.
  renderDivisor = divisor ? divisor : autoScale.divisor();
}

// Renders at full scale. *error is written only when the renderer gave a text, so the caller
// starts with an empty one.
int TRPreviewWindow::renderFrame(KLPicture* pic, KLTrack* track, double t, double pixelAspect, double fps,
                                 QByteArray* error, bool proxies)
{
  std::string text;
  const int ok = RenderPreviewFrame(pic, track, t, pixelAspect, fps, &text, 1.0, proxies ? 1 : 0);
  if (!text.empty()) *error = QByteArray::fromStdString(text);
  return ok;
}

void TRPreviewWindow::takeFrame(int64_t position)
{
  std::shared_ptr<const KLAheadFrame> frame = ahead->take(position);
  cacheHits = int(ahead->cacheHits());
  // After stopPlayback() a late frame is dropped here, so that it does not cover the still frame
  // already shown.
  if (!frame || !playing) return;
  const double a = frame->time;
  if (frame->picture) {
    showPlayPicture(frame->picture);
  } else {
    if (!frame->error.empty()) std::snprintf(message, sizeof message, "%s", frame->error.c_str());
    // A frame that failed leaves the work area without a picture, and the cursor still moves on.
    workArea->dropPicture();
  }
  workArea->repaint();
  // Playback moves the bar's time and not currentTime; stopPlayback() copies it back from the bar.
  trimBar->setCurrentTime(a);
  emit previewTimeChanged(a);
}

// One pass turns the rows top-down and sets them opaque (or to the alpha
// view), so that the work area draws the image as it stands.
void TRPreviewWindow::showPlayPicture(const KLPicture* pic)
{
  const int w = pic->Width, h = pic->Height;
  if (shownImage.width() != w || shownImage.height() != h) {
    // The work area holds a pointer to shownImage, so it lets go before the image is replaced. An
    // image of the right size is used again.
    workArea->dropPicture();
    shownImage = QImage(w, h, QImage::Format_RGB32);
  }
  // QImage is null when its memory could not be had.
  if (shownImage.isNull()) {
    workArea->dropPicture();
    return;
  }
  const bool alpha = workArea->displayFlags & TR_SHOW_ALPHA;
  const auto* src = reinterpret_cast<const uint32_t*>(pic->Pixels32);
  for (int y = 0; y < h; y++) {
    // The first source row goes to the last line of the image.
    auto* dst = reinterpret_cast<uint32_t*>(shownImage.scanLine(h - 1 - y));
    const uint32_t* row = src + size_t(y) * size_t(w);
    if (alpha) {
      // Shows alpha as opaque grey: 0x80 becomes 0xFF808080.
      for (int x = 0; x < w; x++) dst[x] = 0xFF000000u | (row[x] >> 24) * 0x010101u;
    } else {
      for (int x = 0; x < w; x++) dst[x] = row[x] | 0xFF000000u;
    }
  }
  // A frame of a scaled preview fills the full frame's place.
  workArea->setPicture(&shownImage, 0, 0, int(frameWidth), int(frameHeight), true);
}

void TRPreviewWindow::stopPlayback()
{
  // Makes repeated calls harmless; many slots call this without asking whether anything plays.
  if (!playing) return;
  stopRequest = true;
  // Cleared before the timeline is told, so that a SetTime() coming back from it finds nothing to
  // stop.
  playing = false;
  playButton->setChecked(false);
  playIOButton->setChecked(false);
  {
    // Released before setCurrentTime(), since SetTime() takes the same lock and std::mutex cannot
    // be locked twice by one thread.
    std::lock_guard<std::mutex> lock(correctionLock);
    currentTime = trimBar->seekBar->currentTime;
  }
  if (timeline) timeline->setCurrentTime(currentTime);
  showFrame();
  emit playbackStopped();
}

void TRPreviewWindow::tb_back()
{
  if (!timeline) return;
  // One frame, or ten with the modifier bit set: 0.04 s or 0.4 s at 25 fps. The result stops at
  // the start of the timeline.
  const double step = (keyState & 256 ? 10.0 : 1.0) / timeline->frameRate();
  timeline->setCurrentTime(std::max(timeline->currentTime() - step, timeline->extentStart()));
}

void TRPreviewWindow::tb_next()
{
  if (!timeline) return;
  const double step = (keyState & 256 ? 10.0 : 1.0) / timeline->frameRate();
  timeline->setCurrentTime(std::min(timeline->currentTime() + step, timeline->extentEnd()));
}

// The buttons use the modifiers of the last key event this window handled.
void TRPreviewWindow::tb_inpoint() { inPoint(keyState & 256); }
void TRPreviewWindow::tb_outpoint() { outPoint(keyState & 256); }

void TRPreviewWindow::inPoint(bool shift)
{
  if (!timeline) return;
  // With `shift` the cursor jumps to the IN-point and the segment stays as it is.
  KLSeekBar* sb = trimBar->seekBar;
  if (shift) {
    timeline->setCurrentTime(sb->inPoint);
    return;
  }
  double in = sb->inPoint, out = sb->outPoint;
  const double c = sb->currentTime;
  if (c > out) {
    // A cursor past OUT moves the whole segment and keeps its length, cut at the timeline's end: 2
    // to 5 with the cursor at 8 and the end at 10 becomes 8 to 10.
    out = std::min(c + (out - in), timeline->extentEnd());
    in = c;
  } else {
    in = c;
  }
  trimBar->setIO(in, out);
  timeline->setPlaySegment(in, out);
  // The segment has moved under the same frame, so its IN and OUT flags are worked out again.
  showFrame();
}

void TRPreviewWindow::outPoint(bool shift)
{
  if (!timeline) return;
  KLSeekBar* sb = trimBar->seekBar;
  if (shift) {
    // OUT is the end of the last frame, so the jump goes to the start of that frame.
    timeline->setCurrentTime(sb->outPoint - 1.0 / sb->frameRate);
    return;
  }
  double in = sb->inPoint, out = sb->outPoint;
  // The frame under the cursor belongs to the segment, so OUT is set one frame after the cursor.
  const double c = sb->currentTime + 1.0 / sb->frameRate;
  if (c < in) {
    in = c - (out - in);
    // A cursor before IN moves the segment back with its length, but not below 0: at 25 fps, 5 to
    // 8 with the cursor at 2 gives -0.96 to 2.04, so 0 to 2.04.
    out = c;
    if (in < 0) in = 0;
  } else {
    out = c;
  }
  trimBar->setIO(in, out);
  timeline->setPlaySegment(in, out);
  showFrame();
}

// --- events -----------------------------------------------------------------

void TRPreviewWindow::slotExternalKeyPressed(QKeyEvent* event) { keyPressEvent(event); }

void TRPreviewWindow::keyPressEvent(QKeyEvent* event)
{
  // Stored before the key is handled, because handleKey() and the step and point slots read it.
  keyState = KLKeyModifierBits(event->modifiers());
  if (handleKey(event)) event->accept();
  else event->ignore();
}

bool TRPreviewWindow::handleKey(QKeyEvent* event)
{
  const bool ctrl = keyState & 512;
  switch (event->key()) {
  case Qt::Key_Space:
    if (!ctrl) {
      // Does by hand what a click does to the button, since tb_play() reads its state. With the
      // ctrl bit set, Space acts as P.
      playButton->setChecked(!playing);
      tb_play();
      return true;
    }
    [[fallthrough]];
  case Qt::Key_P:
    playIOButton->setChecked(!playing);
    tb_playio();
    return true;
  case Qt::Key_Plus: zoomIn(); return true;
  case Qt::Key_Minus: zoomOut(); return true;
  case Qt::Key_1: workArea->setDisplayMode(1); return true;
  case Qt::Key_2: workArea->setDisplayMode(2); return true;
  case Qt::Key_Return:
  case Qt::Key_Enter: workArea->setDisplayMode(0); return true;
  case Qt::Key_U: {
    if (!timeline) return true;
    double a = 0, b = 0;
    // Without clips, or when they cover no time, the segment becomes the whole timeline.
    if (!timeline->clipsExtent(&a, &b) || b - a <= 0.00001) {
      a = timeline->extentStart();
      b = timeline->extentEnd();
    }
    timeline->setPlaySegment(a, b);
    PRsegmentchanged(a, b);
    return true;
  }
  case Qt::Key_Escape:
    // Unchecked here as well, because stopPlayback() returns early when nothing is playing.
    playButton->setChecked(false);
    playIOButton->setChecked(false);
    stopPlayback();
    return true;
  case Qt::Key_Home:
    if (timeline) timeline->setCurrentTime(trimBar->seekBar->start);
    return true;
  case Qt::Key_End:
    // The last frame starts one frame before the end of the bar.
    if (timeline) timeline->setCurrentTime(trimBar->seekBar->end - 1.0 / timeline->frameRate());
    return true;
  case Qt::Key_Left: tb_back(); return true;
  case Qt::Key_Right: tb_next(); return true;
  case Qt::Key_I:
  case Qt::Key_BracketLeft: tb_inpoint(); return true;
  case Qt::Key_O:
  case Qt::Key_BracketRight: tb_outpoint(); return true;
  case Qt::Key_PageUp: inPoint(true); return true;
  case Qt::Key_PageDown: outPoint(true); return true;
  case Qt::Key_F1: KLOpenManual(this, nullptr, "preview_window"); return true;
  // False makes keyPressEvent() ignore the event, so Qt offers the key to the parent.
  default: return false;
  }
}

void TRPreviewWindow::keyReleaseEvent(QKeyEvent* event)
{
  // Without this a modifier already released would still count for the next click on a button.
  keyState = KLKeyModifierBits(event->modifiers());
  QMainWindow::keyReleaseEvent(event);
}

void TRPreviewWindow::mousePressEvent(QMouseEvent* event)
{
  if (event->button() == Qt::RightButton) workArea->showMenu(event->globalPosition().toPoint());
  else QMainWindow::mousePressEvent(event);
}

void TRPreviewWindow::focusOutEvent(QFocusEvent* event)
{
  // Playback ends as soon as the window loses the focus.
  stopPlayback();
  QMainWindow::focusOutEvent(event);
}

void TRPreviewWindow::closeEvent(QCloseEvent* event)
{
  // Closing hides the window; the object stays, and instance() goes on returning it.
  event->accept();
  hide();
}
