// The built-in preview controller, its picture area, the playback loop and
// the frame thread.
#include "klpreviewctrl_gui.h"

#include "shell/klprefs.h"
#include "shell/klshellutil.h"
#include "core/klhandover.h"
#include "core/klinputwanted.h"
#include "core/klpicture.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "nataudioreplay.h"
#include "core/klinstance.h"
#include "host/klsvc_picsound.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Opens media through an input format, shows still frames and plays them with sound. Opening has
// two halves: the file work, which needs no widget, and the picture area, made in the GUI thread.
// Playback is a loop on the GUI thread that feeds sound, follows a clock and hands frame times to
// one worker thread, which fetches the frames and offers them to the picture area. The loop also
// handles events, so its state can be stopped, closed or replaced in the middle of it; g_current
// and the serial tell. The worker must be settled before a state is freed.
KLPreviewState* g_current = nullptr;
KLFrameThread* g_frameThread = nullptr;
NatAudioReplay* g_replay = nullptr;
KLGeoPictureFunc g_geoPicture = nullptr;
uint64_t g_serial = 0;  // tells a reopened state from the one a playback began with

NatAudioReplay* replay() { return g_replay ? g_replay : soundReplay(); }

// The pointer is cleared along with the text, so a second call does nothing and no later check
// reads freed memory.
void dropError(KLInstance* inst)
{
  std::free(inst->CallContext.ErrorText);
  inst->CallContext.ErrorText = nullptr;
}

// Only compares addresses with the widgets that exist now and never reads through w, so a pointer
// to a widget already deleted gives false instead of a crash.
bool liveWidget(QWidget* w)
{
  if (!w) return false;
  const QWidgetList all = QApplication::allWidgets();
  return all.contains(w);
}

// Both handles are set to 0 after closing, so calling this again closes nothing twice. The handles
// belong to the format that opened them, so f must be that same format.
void closeHandles(KLPreviewState* s, KLInputFormatEntry* f)
{
  if (!f) return;
  if (s->videoHandle && f->VideoClose) f->VideoClose(&s->instance, reinterpret_cast<void*>(s->videoHandle));
  if (s->audioHandle && f->AudioClose) f->AudioClose(&s->instance, reinterpret_cast<void*>(s->audioHandle));
  s->videoHandle = s->audioHandle = 0;
  dropError(&s->instance);
}

// Opens the streams the state needs with format f; a format without the
// callback a stream needs leaves that handle 0. False when a callback it has
// did not return a handle; what it opened is then closed again.
bool openWith(KLPreviewState* s, KLInputFormatEntry* f, bool strict)
{
  KLMedia* m = s->media;
  s->videoHandle = s->audioHandle = 0;
  if (s->videoStream >= 0) {
    if (f->VideoOpen) s->videoHandle = quintptr(f->VideoOpen(&s->instance, m));
    // With strict, a missing callback counts as a failure too; without it, only a callback that
    // was called and gave no handle does. Failing here also closes whatever was opened before.
    if (!s->videoHandle && (strict || f->VideoOpen)) return closeHandles(s, f), false;
  }
  if (s->audioStream >= 0) {
    if (f->AudioOpen) s->audioHandle = quintptr(f->AudioOpen(&s->instance, m));
    if (!s->audioHandle && (strict || f->AudioOpen)) return closeHandles(s, f), false;
  }
  // A meta stream is opened through the video callbacks and kept in videoHandle, but only when
  // there is no video stream. Code that needs the stream behind videoHandle must therefore fall
  // back to metaStream.
  if (s->videoStream < 0 && s->metaStream >= 0) {
    if (f->VideoOpen) s->videoHandle = quintptr(f->VideoOpen(&s->instance, m));
    if (!s->videoHandle && (strict || f->VideoOpen)) return closeHandles(s, f), false;
  }
  return true;
}

void notify(KLPreviewState* s, int state, double t)
{
  if (s && s->notify) s->notify(s->notifyUser, state, t, 0);
}

// Field treatment of a still frame, in place.
void treatFields(KLPicture* pic, int style)
{
  const int w = pic->Width, h = pic->Height;
  switch (style) {
  case 1:
  case 2:
    klsvc::KLPicLineDouble(pic, style == 2 ? 1 : 0);
    break;
  case 3:
  case 4: {
    // With one row, h / 2 would leave a field of no rows to scale, so such a picture stays as it
    // is.
    if (h < 2) break;
    // The field is read from a copy: scaling it up into the rows it comes
    // from would read rows already written.
    const size_t bytes = size_t(w) * size_t(h) * 4;
    std::vector<uint32_t> src(size_t(w) * size_t(h));
    std::memcpy(src.data(), pic->Pixels32, bytes);
    // Style 3 starts at row 1 and style 4 at row 0; the doubled stride then takes every second
    // row. A picture 480 rows high gives a field of 240 rows, scaled back up to 480.
    const uint32_t* first = src.data() + (style == 3 ? w : 0);
    klsvc::KLPixelsScale(first, w * 2, w, h / 2, reinterpret_cast<uint32_t*>(pic->Pixels32), w, w, h, 2);
    break;
  }
  case 5:
    klsvc::KLPicDeinterlace(pic, nullptr, 0, 0, 0, 0);
    break;
  default:
    break;
  }
}

// Frees through the record's own services where they offer it, otherwise directly. Null is
// accepted, so callers can pass on whatever a format returned.
void freeFormatPicture(KLInstance* inst, KLPicture* pic)
{
  if (!pic) return;
  if (inst->Services && inst->Services->KLPicFree)
    inst->Services->KLPicFree(pic);
  else
    KLPicDestroy(pic);
}

int showFrame(KLPreviewState* s, double t)
{
  KLImageArea* area = s->imageArea;
  // Waits until the worker has finished its frame and drops any waiting request, so the format is
  // not called on this handle from two threads at once. The playback itself stays set up, since
  // end is false.
  if (KLFrameThread* ft = KLFrameThread::current()) ft->settle(s, false);
  if (s->media->flags == KL_STREAM_GEOMETRY) {
    char msg[512];
    KLProject* project = KLMediaLoadGeometry(s->media, msg, sizeof msg);
    if (!project) {
      area->setText(QString::fromLocal8Bit(msg));
      area->repaint();
      return 0;
    }
    const QPixmap pix =
        g_geoPicture ? g_geoPicture(project, t, std::max(1, s->rect[2]), std::max(1, s->rect[3])) : QPixmap();
    KLProjectFree(project);
    if (pix.isNull()) {
      area->repaint();
      return 1;
    }
    // The picture area paints its stored picture upside down, as the rows of a KLPicture run from
    // the bottom up. The rendered image is flipped here so that it comes out upright.
    QImage img = pix.toImage().convertToFormat(QImage::Format_RGB32).mirrored();
    KLPicture* pic = KLPicCreate(img.width(), img.height(), 32);
    if (pic) {
      for (int y = 0; y < img.height(); ++y)
        std::memcpy(pic->Pixels32 + size_t(y) * img.width() * 4, img.constScanLine(y), size_t(img.width()) * 4);
      area->showPicture(pic);
      KLPicDestroy(pic);
    }
    area->repaint();
    return 1;
  }
  KLPicture* pic = nullptr;
  if (s->videoHandle && s->format && s->format->VideoGetFrame)
    pic = s->format->VideoGetFrame(&s->instance, reinterpret_cast<void*>(s->videoHandle), t);
  dropError(&s->instance);
  if (!pic || !pic->Pixels32) {
    // A picture without pixels counts as a failure but still has to be freed.
    freeFormatPicture(&s->instance, pic);
    area->setText(QStringLiteral("Failed to get frame"));
    area->repaint();
    return 0;
  }
  if (s->videoStream >= 0) treatFields(pic, s->media->stream[s->videoStream].fields);
  // The area copies the pixels, so the format's picture can be freed right after.
  area->showPicture(pic);
  freeFormatPicture(&s->instance, pic);
  area->repaint();
  return 1;
}

// The file work of an Open: the streams opened, no widget made. Touches no
// state of the controller's own, so it may run off the GUI thread.
KLPreviewState* prepareState(KLMedia* m)
{
  auto* s = new (std::nothrow) KLPreviewState{};
  if (!s) return nullptr;
  s->media = m;
  s->videoStream = s->audioStream = s->metaStream = -1;
  s->rect[0] = s->rect[1] = 0;
  s->rect[2] = 160;
  s->rect[3] = 120;
  s->playState = KL_PLAY_STOPPED;
  KLInstanceInit(&s->instance);
  s->instance.CallContext.Kind = KL_CALL_INPUT_FORMAT;
  s->instance.Width = 160;
  s->instance.Height = 120;
  s->instance.PixelAspect = 1.0;
  for (int k = 0; k < KL_MEDIA_STREAMS; ++k) {
    const int type = m->stream[k].type;
    if (type == KL_STREAM_VIDEO && s->videoStream < 0) s->videoStream = k;
    if (type == KL_STREAM_AUDIO && s->audioStream < 0) s->audioStream = k;
    if (type == KL_STREAM_KIND8 && s->metaStream < 0) s->metaStream = k;
  }
  KLInputFormatEntry* f = m->entry;
  // A format known only by name is looked up once and kept in the medium, so the next open finds
  // the entry directly.
  if (!f && m->format[0]) {
    f = KLInputFormatFind(m->format);
    if (f) m->entry = f;
  }
  KLInputFormatEntry* failed = nullptr;
  // The format named by the medium is tried strictly first. If it fails, the other formats are
  // probed, and the first one that both accepts the file and opens its streams is taken.
  if (f && !openWith(s, f, true)) {
    failed = f;
    f = nullptr;
  }
  if (!f) {
    for (KLInputFormatEntry* e = KLInputFormatFirst(); e && !f; e = e->next) {
      if (!e->Probe || e == failed) continue;
      // Each probe works on a copy of its own, so a format that changes the record while probing
      // cannot spoil it for the next one or for the open that follows.
      KLMedia probe;
      KLMediaCopy(&probe, m);
      const int ok = e->Probe(&s->instance, &probe);
      dropError(&s->instance);
      if (ok && openWith(s, e, false)) f = e;
    }
  }
  // A handle is of use only if the format can also read from it, so a format that opens a stream
  // without the matching read callback is turned down. With no format left, the handles are
  // already 0 and closeHandles returns at once.
  if (!f || (s->videoHandle && !f->VideoGetFrame && !f->VideoGetFrameBuf) ||
      (s->audioHandle && !f->AudioGetSegment)) {
    closeHandles(s, f);
    KLInstanceRelease(&s->instance);
    delete s;
    return nullptr;
  }
  s->format = f;
  if (s->videoStream >= 0) {
    const KLMediaStream& v = m->stream[s->videoStream];
    s->instance.Width = v.width;
    s->instance.Height = v.height;
    s->instance.FrameRate = v.base.timeBase;
    s->instance.PixelAspect = v.aspect;
  }
  if (s->audioStream >= 0) {
    const KLMediaStream& au = m->stream[s->audioStream];
    // For an audio stream, width is the sample rate.
    s->instance.SampleRate = uint32_t(au.width);
    s->instance.Channels = uint32_t(au.base.audio.channels);
  }
  return s;
}

// The GUI side of an Open: the picture area in the host widget.
quintptr finishOpen(KLPreviewState* s, QWidget* host)
{
  // A new state can get the address of one just freed. The number rises with each open, so a
  // running playback can tell the two apart even when the pointers are equal.
  s->serial = ++g_serial;
  s->imageArea = new KLImageArea(host, s->media);
  s->imageArea->setText(QStringLiteral("No Image"));
  if (s->media->flags == KL_STREAM_AUDIO)
    s->imageArea->hide();
  else
    s->imageArea->show();
  g_current = s;
  return reinterpret_cast<quintptr>(s);
}

void releaseState(KLPreviewState* s)
{
  closeHandles(s, s->format);
  KLInstanceRelease(&s->instance);
  delete s;
}

// The cell behind a carries the host widget in and, on success, the preview's handle out; the cell
// behind b holds the medium. The host is checked before any file is opened, and a failure leaves
// no current preview.
int openPreview(KLInstance* ctx, void* a, void* b)
{
  (void)ctx;
  auto* cellA = static_cast<quintptr*>(a);
  auto* cellB = static_cast<KLMedia**>(b);
  if (!cellA || !cellB || !*cellB) return 0;
  QWidget* host = reinterpret_cast<QWidget*>(*cellA);
  KLPreviewState* s = liveWidget(host) ? prepareState(*cellB) : nullptr;
  if (!s) {
    g_current = nullptr;
    return 0;
  }
  *cellA = finishOpen(s, host);
  return 1;
}

// The order matters: the worker is settled first, because it may still be using the format's
// handle and the picture area. Only then are the area, the handles and the state freed. A playback
// loop further up the stack notices that g_current has changed and leaves the state alone.
int closePreview(KLPreviewState* s)
{
  if (g_current == s) g_current = nullptr;
  s->playState = KL_PLAY_STOPPED;
  if (KLFrameThread* ft = KLFrameThread::current()) ft->settle(s, true);
  delete s->imageArea;
  s->imageArea = nullptr;
  releaseState(s);
  return 1;
}

void statusError(KLInstance* inst)
{
  if (inst->CallContext.ErrorText && inst->CallContext.ErrorText[0])
    KLStatusMessage("Playback error: %s", inst->CallContext.ErrorText);
  dropError(inst);
}

// The segment's bytes as PCM in the replay's format; empty on a failed
// conversion. Sized from the segment's own frame count.
bool toPCM(KLSound* snd, std::vector<char>& out, int rate, int channels, int bits)
{
  // The first call has no buffer and only asks for the size; the second must then write exactly
  // that many bytes. A size of zero or less leaves out empty and still returns true.
  const int32_t size = klsvc::KLSoundToPCM(snd, nullptr, uint32_t(rate), uint32_t(channels), bits);
  out.assign(size_t(std::max(size, 0)), 0);
  if (size <= 0) return true;
  return klsvc::KLSoundToPCM(snd, out.data(), uint32_t(rate), uint32_t(channels), bits) == size;
}

void freeSound(KLInstance* inst, KLSound* snd)
{
  if (snd) inst->Services->KLSoundFree(snd);
}

} // namespace

struct KLPreviewPrepared {
  KLPreviewState* state;
  KLPicture* picture;  // the still frame at the time asked for, or null
};

// The result must go to either KLPreviewAdopt or KLPreviewDiscard, and only once, as both free it.
// A still frame that cannot be read is no failure: the state is returned with a null picture.
KLPreviewPrepared* KLPreviewPrepare(KLMedia* media, double t)
{
  KLPreviewState* s = media ? prepareState(media) : nullptr;
  if (!s) return nullptr;
  auto* p = new KLPreviewPrepared{s, nullptr};
  // A geometry medium draws through the title tool's views, in the GUI thread.
  if (media->flags != KL_STREAM_GEOMETRY && s->videoHandle && s->format->VideoGetFrame) {
    KLPicture* pic = s->format->VideoGetFrame(&s->instance, reinterpret_cast<void*>(s->videoHandle), t);
    dropError(&s->instance);
    if (pic && pic->Pixels32) {
      if (s->videoStream >= 0) treatFields(pic, media->stream[s->videoStream].fields);
      p->picture = pic;
    } else {
      freeFormatPicture(&s->instance, pic);
    }
  }
  return p;
}

// Uses up p whether it succeeds or not. If the host has gone in the meantime, the picture and the
// state are freed, no preview is current and 0 is returned.
quintptr KLPreviewAdopt(KLPreviewPrepared* p, QWidget* host, KLMedia* media)
{
  if (!p) return 0;
  KLPreviewState* s = p->state;
  KLPicture* pic = p->picture;
  delete p;
  if (!liveWidget(host)) {
    freeFormatPicture(&s->instance, pic);
    releaseState(s);
    g_current = nullptr;
    return 0;
  }
  // From here on the state refers to the caller's medium, so the one used for preparing may be a
  // different record.
  s->media = media;
  const quintptr handle = finishOpen(s, host);
  if (pic) {
    s->imageArea->showPicture(pic);
    freeFormatPicture(&s->instance, pic);
  }
  return handle;
}

bool KLPreviewHasPicture(const KLPreviewPrepared* p) { return p && p->picture; }

void KLPreviewDiscard(KLPreviewPrepared* p)
{
  if (!p) return;
  freeFormatPicture(&p->state->instance, p->picture);
  releaseState(p->state);
  delete p;
}

void KLPreviewSetReplay(NatAudioReplay* r) { g_replay = r; }

void KLPreviewSetGeoPicture(KLGeoPictureFunc picture) { g_geoPicture = picture; }

KLPreviewState* KLCurrentPreview() { return g_current; }

int KLDefaultPreviewCtrl(KLInstance* ctx, quintptr handle, int command, void* a, void* b, void* c)
{
  // Open comes before the handle check, because there is no handle yet.
  if (command == KL_PREVIEW_OPEN) return openPreview(ctx, a, b);
  auto* s = reinterpret_cast<KLPreviewState*>(handle);
  if (command == 6) return 0;
  if (!s) return 0;
  switch (command) {
  case KL_PREVIEW_CLOSE:
    return closePreview(s);
  case KL_PREVIEW_PLAY:
  case KL_PREVIEW_PLAYINOUT:
    // Play works as a toggle: asked for again while playing, it stops the playback and returns 0.
    if (s->playState == KL_PLAY_STOPPED) {
      s->playState = command == KL_PREVIEW_PLAY ? KL_PLAY_CURRENT : KL_PLAY_INOUT;
      if (g_current != s) {
        s->playState = KL_PLAY_STOPPED;
        return 1;
      }
      // Returns only when the playback has ended. Events were handled meanwhile and may have
      // closed the preview, so s must not be touched after this.
      KLPreviewPlayback();
      return 1;
    }
    s->playState = KL_PLAY_STOPPED;
    return 0;
  case KL_PREVIEW_STOP:
    s->playState = KL_PLAY_STOPPED;
    return 1;
  case KL_PREVIEW_SHOWFRAME:
    return c ? showFrame(s, *static_cast<double*>(c)) : 0;
  case KL_PREVIEW_SETLOOP:
    if (a) s->loop = *static_cast<int*>(a);
    return 1;
  case KL_PREVIEW_SETNOTIFY:
    s->notify = a ? *static_cast<KLPreviewNotifyFunc*>(a) : nullptr;
    s->notifyUser = b ? *static_cast<quintptr*>(b) : 0;
    return 1;
  case KL_PREVIEW_SETRECT:
    // Moving or resizing the preview also ends a running playback.
    s->playState = KL_PLAY_STOPPED;
    if (a && b) {
      const int* xy = static_cast<int*>(a);
      const int* wh = static_cast<int*>(b);
      s->rect[0] = xy[0];
      s->rect[1] = xy[1];
      s->rect[2] = wh[0];
      s->rect[3] = wh[1];
      if (s->imageArea) s->imageArea->setGeometry(xy[0], xy[1], wh[0], wh[1]);
    }
    return 1;
  default:
    return 1;
  }
}

namespace {

// A span of sound is read on the GUI thread between its events: a file that
// stalls (a share gone away) stops the playback with its error at this
// bound, the format asked through the host's abort service, instead of
// holding the window.
constexpr auto kSoundReadBound = std::chrono::seconds(5);

KLSound* soundSpan(KLPreviewState* s, double t0, double t1)
{
  // The limit is set anew for each span, so it bounds a single read and not the length of the
  // playback.
  const auto until = std::chrono::steady_clock::now() + kSoundReadBound;
  const KLInputWanted bounded([until] { return std::chrono::steady_clock::now() < until; });
  return s->format->AudioGetSegment(&s->instance, reinterpret_cast<void*>(s->audioHandle), t0, t1);
}

} // namespace

void KLPreviewPlayback()
{
  KLPreviewState* s = g_current;
  if (!s) return;
  KLMedia* m = s->media;
  const uint64_t serial = s->serial;
  const int mode = s->playState;
  double start = mode == KL_PLAY_INOUT ? m->t0 : m->t1;
  const double end = mode == KL_PLAY_INOUT ? m->t2 : m->end;
  // Written as a negation, so that a time that is not a number ends up here too. The listener
  // still gets a play state followed by the stop.
  if ((!s->videoHandle && !s->audioHandle) || !(end > start)) {
    s->playState = KL_PLAY_STOPPED;
    notify(s, KL_PLAY_CURRENT, m->t1);
    notify(s, KL_PLAY_STOPPED, m->t1);
    return;
  }
  // Sound is fetched in blocks of half a second, or in one shorter block if the whole range is
  // shorter: a range of 0.3 s gives a block of 0.3 s.
  double block = std::min(0.5, end - start);
  int channels = 2, rate = 44100, bits = 16;
  double fps = 25.0;
  double lastFrame = -1.0;
  int64_t offset = 0;
  double lastNotify = 0;
  double t = start;
  NatAudioReplay* out = replay();
  const bool sound = s->audioHandle != 0;
  const bool pictures = s->videoHandle != 0;
  KLSound* first = nullptr;
  // firstPcm is kept to the end of the playback, because every looped pass opens with the same
  // block again.
  std::vector<char> pcm, firstPcm;
  KLFrameThread* ft = nullptr;
  bool running = true;
  auto fail = [&] {
    s->playState = KL_PLAY_STOPPED;
    running = false;
  };

  if (sound) {
    const KLMediaStream& au = m->stream[s->audioStream];
    // Any depth other than 8 is played as 16 bits, so sound of 24 bits is converted.
    bits = au.base.audio.bits == 8 ? 8 : 16;
    channels = au.base.audio.channels;
    rate = au.width;
    out->open(channels, rate, bits);
    first = soundSpan(s, start, start + block);
    if (!first) {
      statusError(&s->instance);
      fail();
    } else {
      toPCM(first, firstPcm, rate, channels, bits);
      // Paused before the first write, so the sound waits until the clock starts and the two begin
      // together.
      out->setPaused(true);
      out->write(firstPcm.data(), int64_t(firstPcm.size()));
    }
  }
  if (running && pictures) {
    const KLMediaStream& v = m->stream[s->videoStream >= 0 ? s->videoStream : s->metaStream];
    if (v.base.timeBase > 0) fps = v.base.timeBase;
    ft = KLFrameThread::ensure();
    if (!ft->begin(s, v.width, v.height)) {
      KLStatusMessage("No memory");
      ft = nullptr;
      fail();
    }
  }
  QElapsedTimer clock;
  if (running) {
    notify(s, mode, start);
    clock.start();
    if (sound) out->setPaused(false);
  }
  double next = start;
  while (running) {
    // The events handled at the end of the last turn may have closed the preview. The pointers are
    // compared first, so s is read only if it is still the current state; otherwise it is set to
    // null and the clean-up below passes it by.
    if (g_current != s || s->serial != serial) {
      s = nullptr;
      break;
    }
    if (s->playState == KL_PLAY_STOPPED) break;
    double since = double(clock.elapsed() - offset) * 0.001;
    t = start + since;
    // Sound is kept one block ahead. With start 0 and blocks of 0.5 s, the block from 0 to 0.5 is
    // written before the clock starts, the one from 0.5 to 1 at time 0, and the one from 1 to 1.5
    // at time 0.5.
    if (sound && t >= next) {
      next += block;
      if (next < end) {
        KLSound* seg = soundSpan(s, next, next + std::min(block, end - next));
        if (!seg) {
          statusError(&s->instance);
          break;
        }
        toPCM(seg, pcm, rate, channels, bits);
        freeSound(&s->instance, seg);
        if (!out->write(pcm.data(), int64_t(pcm.size()))) {
          KLStatusMessage("Playback buffering error");
          break;
        }
      }
    }
    if (t >= end) {
      if (!s->loop) break;
      // The clock is never restarted; the length of the finished pass is subtracted instead, so a
      // late turn is carried over. With a range of 3 s and the clock at 3010 ms, the new pass is
      // already 0.01 s in. This must use the old start, before it is moved below.
      offset += int64_t((end - start) * 1000);
      if (mode == KL_PLAY_CURRENT && start != m->start) {
        // Later passes start at the media start, so the block that opens
        // them is fetched again from there.
        start = m->start;
        block = std::min(0.5, end - start);
        if (sound) {
          KLSound* again = soundSpan(s, start, start + block);
          if (!again) {
            statusError(&s->instance);
            break;
          }
          toPCM(again, firstPcm, rate, channels, bits);
          freeSound(&s->instance, first);
          first = again;
        }
      }
      if (sound && !out->write(firstPcm.data(), int64_t(firstPcm.size()))) {
        KLStatusMessage("Playback buffering error");
        break;
      }
      since = double(clock.elapsed() - offset) * 0.001;
      t = start + since;
      next = start;
      lastNotify = 0;
    }
    if (pictures) {
      // Rounds down to the start of a frame, so a frame is asked for only once: at 25 fps, 1.05 s
      // is frame 26 and becomes 1.04 s, and 1.07 s gives the same.
      const double ft_t = double(int64_t(fps * t)) / fps;
      if (ft_t != lastFrame) {
        ft->request(ft_t);
        lastFrame = ft_t;
      }
    }
    QThread::msleep(1);
    if (s->notify && since - lastNotify > 0.2) {
      s->notify(s->notifyUser, mode, t, 0);
      lastNotify = since;
    }
    // Stop, close and other commands arrive here, so nothing may use s after this until the checks
    // at the top of the loop.
    QApplication::processEvents(QEventLoop::AllEvents, 2);
  }
  if (s && g_current == s) s->playState = KL_PLAY_STOPPED;
  if (ft) ft->settle(s ? s : nullptr, true);
  if (sound) {
    out->setPaused(true);
    out->close();
  }
  if (first) klsvc::KLSoundFree(first);
  // Sent last, once the worker and the sound are at rest, so the listener can start another
  // playback or close the preview.
  if (s && g_current == s) notify(s, KL_PLAY_STOPPED, t);
}

// --- picture area --------------------------------------------------------

KLImageArea::KLImageArea(QWidget* parent, KLMedia* m) : QFrame(parent), background(Qt::black), media(m)
{
  setObjectName(QStringLiteral("KLImageArea"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
}

KLImageArea::~KLImageArea()
{
  QMutexLocker lock(&mutex);
  // The image only wraps the pixels of picture, so it goes first.
  delete image;
  if (picture) KLPicDestroy(picture);
}

void KLImageArea::showPicture(const KLPicture* pic)
{
  QMutexLocker lock(&mutex);
  // A playback frame is painted in preference to the still, so it is dropped here to let the still
  // show.
  playFrame = QImage();
  if (!picture || picture->Width != pic->Width || picture->Height != pic->Height) {
    delete image;
    image = nullptr;
    if (picture) KLPicDestroy(picture);
    picture = KLPicCopy(pic);
    if (!picture) return;
    image = new QImage(picture->Pixels32, picture->Width, picture->Height, picture->Width * 4, QImage::Format_RGB32);
  }
  std::memcpy(picture->Pixels32, pic->Pixels32, size_t(pic->Width) * size_t(pic->Height) * 4);
}

void KLImageArea::offerFrame(QImage frame)
{
  QMutexLocker lock(&mutex);
  playFrame = std::move(frame);
  // One repaint is enough for any number of frames offered before it, since painting takes the
  // newest. paintEvent clears the flag under the same lock, so a frame that comes later posts a
  // repaint again.
  if (repaintPosted) return;
  repaintPosted = true;
  // By name, so that the toolkit makes and frees the queued call itself:
  // a functor made here would be read and freed by the GUI thread through
  // the toolkit's queue, an ordering the race checker cannot see.
  QMetaObject::invokeMethod(this, "update", Qt::QueuedConnection);
}

void KLImageArea::setText(const QString& t)
{
  QMutexLocker lock(&mutex);
  m_text = t;
}

QString KLImageArea::text() const
{
  QMutexLocker lock(&mutex);
  return m_text;
}

bool KLImageArea::hasImage() const
{
  QMutexLocker lock(&mutex);
  return image || !playFrame.isNull();
}

void KLImageArea::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  QMutexLocker lock(&mutex);
  repaintPosted = false;
  if (!playFrame.isNull()) {
    p.fillRect(rect(), background);
    KLDrawPicture(&p, 1, 1, width() - 2, height() - 2, &playFrame);
    return;
  }
  if (image && image->width() > 0 && image->height() > 0) {
    p.scale(double(width()) / image->width(), double(height()) / image->height());
    p.drawImage(0, 0, image->mirrored());
    return;
  }
  // The text shows only while the area holds neither a playback frame nor a still.
  p.fillRect(rect(), background);
  p.setPen(KLPrefsColor(KL_COLOR_PREVIEW_TEXT));
  p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, m_text);
}

// --- frame thread --------------------------------------------------------

KLFrameThread* KLFrameThread::ensure()
{
  if (!g_frameThread) {
    g_frameThread = new KLFrameThread;
    g_frameThread->start();
  }
  return g_frameThread;
}

KLFrameThread* KLFrameThread::current() { return g_frameThread; }

void KLFrameThread::shutdown()
{
  KLFrameThread* t = g_frameThread;
  if (!t) return;
  {
    std::lock_guard<std::mutex> lock(t->m_lock);
    t->m_quit = true;
    t->m_wake.notify_all();
  }
  // The worker finishes the frame it is on before it sees the quit flag, so it must be waited for
  // before it is deleted.
  t->wait();
  KLTakeOver(t);
  g_frameThread = nullptr;
  delete t;
}

bool KLFrameThread::begin(KLPreviewState* state, int width, int height)
{
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_idle) m_idleCond.wait(lock);
  m_state = state;
  m_pending = false;
  m_next = 0;
  for (QImage& f : m_frames) f = QImage(std::max(1, width), std::max(1, height), QImage::Format_RGB32);
  // The thread calls the format with a record of its own: the GUI thread
  // keeps using the state's record for sound meanwhile.
  std::memcpy(static_cast<void*>(&m_inst), &state->instance, sizeof m_inst);
  // The copied record still points at the call context of the state, so it is turned to its own.
  // The error text and lent pictures stay with the original; otherwise both records would free the
  // same text.
  m_inst.Context = &m_inst.CallContext;
  m_inst.CallContext.ErrorText = nullptr;
  m_inst.CallContext.LentPictures = nullptr;
  m_inst.CallContext.LentPictureCount = 0;
  const bool ok = !m_frames[0].isNull() && !m_frames[1].isNull();
  if (!ok) m_state = nullptr;
  return ok;
}

void KLFrameThread::request(double t)
{
  std::unique_lock<std::mutex> lock(m_lock);
  // There is only one slot: a new time replaces one not yet taken up. A worker that falls behind
  // skips frames instead of queueing them.
  m_time = t;
  m_pending = true;
  m_wake.notify_one();
}

// A state that is not the worker's own returns at once, while null matches whatever is set. After
// the wait no format call is running, and with end the buffers are freed too.
void KLFrameThread::settle(const KLPreviewState* state, bool end)
{
  std::unique_lock<std::mutex> lock(m_lock);
  if (state && m_state != state) return;
  m_pending = false;
  while (!m_idle) m_idleCond.wait(lock);
  if (end) {
    m_state = nullptr;
    for (QImage& f : m_frames) f = QImage();
    dropError(&m_inst);
  }
}

// A request without a state is not waited for, because the worker never takes one up and the wait
// would not end.
void KLFrameThread::drain()
{
  std::unique_lock<std::mutex> lock(m_lock);
  while ((m_pending && m_state) || !m_idle) m_idleCond.wait(lock);
}

void KLFrameThread::run()
{
  std::unique_lock<std::mutex> lock(m_lock);
  while (true) {
    m_idle = true;
    m_idleCond.notify_all();
    while (!m_quit && !(m_pending && m_state)) m_wake.wait(lock);
    if (m_quit) break;
    m_idle = false;
    m_pending = false;
    KLPreviewState* s = m_state;
    const double t = m_time;
    KLInputFormatEntry* f = s->format;
    void* handle = reinterpret_cast<void*>(s->videoHandle);
    const KLMediaStream& v = s->media->stream[s->videoStream >= 0 ? s->videoStream : s->metaStream];
    const int w = v.width, h = v.height;
    KLImageArea* area = s->imageArea;
    // Everything needed has been read under the lock. Fetching without it lets the GUI thread post
    // the next time instead of waiting for a slow frame.
    lock.unlock();

    // Frames go into the two buffers of the playback in turn: the area keeps
    // the one shown, the other is free again (a buffer the area still holds
    // is replaced, never written under it).
    QImage frame;
    if (w > 0 && h > 0) {
      QImage& target = m_frames[m_next];
      m_next ^= 1;
      if (!target.isDetached() || target.width() != w || target.height() != h)
        target = QImage(w, h, QImage::Format_RGB32);
      if (f->VideoGetFrameBuf && !target.isNull() &&
          f->VideoGetFrameBuf(&m_inst, handle, t, reinterpret_cast<uint32_t*>(target.bits()), w, h, w)) {
        frame = target;
      } else if (f->VideoGetFrame) {
        KLPicture* pic = f->VideoGetFrame(&m_inst, handle, t);
        if (pic && pic->Pixels32 && (pic->Width != w || pic->Height != h)) {
          KLPicture* scaled = klsvc::KLPicScale(pic, w, h);
          freeFormatPicture(&m_inst, pic);
          pic = scaled;
        }
        // The inner image only wraps the picture's pixels, which are freed on the next line, hence
        // the deep copy.
        if (pic && pic->Pixels32) frame = QImage(pic->Pixels32, w, h, w * 4, QImage::Format_RGB32).copy();
        freeFormatPicture(&m_inst, pic);
      }
    }
    dropError(&m_inst);
    if (!frame.isNull() && area) area->offerFrame(std::move(frame));
    // The frame has been offered before the worker can become idle again, so once settle returns,
    // the area is no longer used here and may be deleted.
    lock.lock();
  }
  m_idle = true;
  m_idleCond.notify_all();
  lock.unlock();
  KLHandOver(this);
}
