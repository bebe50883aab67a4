// Window layouts of the main window: load or create, switch, save as new,
// delete and the rebuild at exit.
#include "kllayouts.h"

#include "shell/klasker.h"
#include "klmainwindow.h"
#include "shell/klstartup.h"

#include "core/klcfg.h"
#include "core/kllog.h"
#include "widgets/klchoosers_gui.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMdiSubWindow>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The position in this list is the window's index everywhere here: windowAt and the rows of
// kDefaults must keep the same order. The words become part of the stored keys, so changing one
// would make saved layouts count as incomplete.
const char* const kKeyWords[KL_LAYOUT_WINDOWS] = {"story", "pw", "effects", "clipboard", "mplayer"};
const char* const kSection = "WindowLayouts";
// Five doubles of 8 bytes: x, y, width, height, visible.
constexpr int kValueBytes = 40;

// x, y, width, height, visible of each window in the two first-start layouts.
const double kDefaults[2][KL_LAYOUT_WINDOWS][5] = {
    {{0.307, 0.5276, 0.6835, 0.3446, 0.0},
     {0.6828, 0.067, 0.3, 0.3765, 0.0},
     {0.0, 0.4946, 0.4437, 0.4585, 0.0},
     {0.3296, 0.0521, 0.6632, 0.901, 1.0},
     {0.0, 0.0521, 0.3242, 0.4031, 1.0}},
    {{0.4484, 0.4946, 0.5445, 0.4627, 1.0},
     {0.6828, 0.067, 0.3, 0.3765, 1.0},
     {0.0, 0.4946, 0.4437, 0.4585, 1.0},
     {0.0, 0.0521, 0.3601, 0.4095, 1.0},
     {0.3656, 0.0521, 0.3039, 0.4095, 1.0}},
};

// Uses the main window's translation context, since a free function has none of its own.
QString tr(const char* text) { return QCoreApplication::translate("ApplicationWindow", text); }

bool stringDialog(QWidget* parent, const QString& caption, QString* name)
{
  // exec() runs an event loop in which the parent, and the dialog with it, may be destroyed. The
  // QPointer then turns null and the delete does nothing.
  QPointer<KLChooseStringDlg> dlg = KLChooseStringDlg::createForString(parent, caption, name);
  const bool accepted = dlg && dlg->exec() == QDialog::Accepted;
  delete dlg;
  return accepted;
}

KLLayoutNameQuestion g_question = stringDialog;

// Position 2 gives "WindowLayouts/Layout2"; the number is the layout's place in the list, so
// deleting a layout means moving the sections after it.
QByteArray sectionOf(int position) { return QByteArray("WindowLayouts/Layout") + QByteArray::number(position); }
QByteArray keyOf(int window) { return QByteArray(kKeyWords[window]) + "Size"; }

QWidget* windowAt(ApplicationWindow* w, int window)
{
  switch (window) {
  case 0: return w->timeline;
  case 1: return w->preview;
  case 2: return w->effects;
  case 3: return w->browser;
  default: return w->mediaPlayer;
  }
}

// What is measured and moved: the workspace's frame around a window, or the
// window itself when it is detached.
QWidget* frameOf(QWidget* window)
{
  if (auto* sub = qobject_cast<QMdiSubWindow*>(window->parentWidget())) return sub;
  return window;
}

QRect firstScreen()
{
  const QList<QScreen*> screens = QGuiApplication::screens();
  return screens.isEmpty() ? QRect(0, 0, 1024, 768) : screens.first()->geometry();
}

// The bounding rectangle of all screens, so with screens of different sizes it can include areas
// that no screen shows.
QRect allScreens()
{
  QRect u;
  for (QScreen* s : QGuiApplication::screens()) u |= s->geometry();
  return u.isEmpty() ? firstScreen() : u;
}

// The shifts put the lowest byte first whatever the machine's own order: 1.0 is stored as 00 00 00
// 00 00 00 F0 3F. getDouble must mirror this.
void putDouble(uint8_t* out, double v)
{
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(bits >> (8 * i));
}

double getDouble(const uint8_t* in)
{
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t(in[i]) << (8 * i);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void writeEntry(const KLLayoutEntry& e, int position, int window)
{
  KLCfgNode** tree = KLSettings();
  if (!tree) return;
  uint8_t value[kValueBytes];
  const double fields[5] = {e.x, e.y, e.width, e.height, e.visible};
  for (int i = 0; i < 5; ++i) putDouble(value + 8 * i, fields[i]);
  KLCfgSet(tree, sectionOf(position).constData(), keyOf(window).constData(), KL_CFG_BYTES, value, sizeof value);
}

// A key that exists but does not hold 40 bytes leaves the entry as it was.
bool keyExists(KLCfgNode** tree, int position, int window)
{
  const KLCfgNode* node = tree ? KLCfgFind(tree, sectionOf(position).constData(), keyOf(window).constData()) : nullptr;
  return node && node->type != 0 && node->type != KL_CFG_SECTION;
}

// No desktop reaches this many first-screen sizes away from it: a stored
// place beyond, or a number that is none, is a damaged value.
constexpr double kMaxFraction = 64.0;

// Only the four place fields have a size limit; visible just has to be finite, since its sign is
// all that is used.
bool usable(const double (&v)[5])
{
  for (double f : v)
    if (!std::isfinite(f)) return false;
  for (int i = 0; i < 4; ++i)
    if (std::fabs(v[i]) > kMaxFraction) return false;
  return true;
}

// A damaged value, like one of another length, leaves the entry as it was.
void reloadEntry(KLCfgNode** tree, KLLayoutEntry* e, int position, int window)
{
  const KLCfgNode* node = tree ? KLCfgFind(tree, sectionOf(position).constData(), keyOf(window).constData()) : nullptr;
  // For a byte value, node->value holds the length. The entry is replaced in one go after all five
  // numbers pass, so it is never half old and half new.
  if (!node || node->type != KL_CFG_BYTES || node->value != kValueBytes || !node->data) return;
  double v[5];
  for (int i = 0; i < 5; ++i) v[i] = getDouble(node->data + 8 * i);
  if (!usable(v)) return;
  *e = KLLayoutEntry{v[0], v[1], v[2], v[3], v[4]};
}

// Screen pixels of a fraction, kept where an int and the rectangles built
// on it hold them.
int pixels(double extent, double fraction)
{
  // Cut toward zero: 0.307 of 1920 is 589.44 and gives 589. A value that is not finite becomes 0,
  // because clamp would pass NaN on and its conversion to int is undefined.
  const double f = std::isfinite(fraction) ? std::clamp(fraction, -kMaxFraction, kMaxFraction) : 0.0;
  return int(std::clamp(extent * f, -16777216.0, 16777216.0));
}

void captureEntry(KLLayoutEntry* e, int position, int window, QWidget* widget)
{
  if (widget) {
    const QRect screen = firstScreen();
    const double W = screen.width(), H = screen.height();
    QWidget* frame = frameOf(widget);
    // pos() pairs with move() and the geometry's size with resize() in applyEntry, so a detached
    // window's title bar does not shift it at each save and load. On a 1920 wide screen, x 960 is
    // stored as 0.5.
    e->x = frame->pos().x() * (1.0 / W);
    e->y = frame->pos().y() * (1.0 / H);
    e->width = frame->geometry().width() * (1.0 / W);
    e->height = frame->geometry().height() * (1.0 / H);
    // isHidden() tells whether the window itself was hidden. isVisible() would also be false while
    // merely the main window is not showing, and the layout would be stored with everything
    // closed.
    const bool hidden = widget->isHidden() || (frame != widget && frame->isHidden());
    e->visible = hidden ? -1.0 : 1.0;
  }
  // Without a widget the entry is written back as it stands, so a window that does not exist keeps
  // its stored place.
  writeEntry(*e, position, window);
}

void applyEntry(KLLayoutEntry* e, int position, int window, QWidget* widget)
{
  // The settings win over the entry in memory, so whoever changes an entry must write it before
  // applying the layout.
  reloadEntry(KLSettings(), e, position, window);
  if (!widget) return;
  const QRect place = KLLayoutPlace(*e, firstScreen(), allScreens());
  QWidget* frame = frameOf(widget);
  // Hiding comes before the move and showing after it, so the window is not seen jumping. Zero, as
  // in the defaults, and the -1 of captureEntry both mean hidden.
  if (e->visible <= 0) KLWindowSetShown(widget, false);
  frame->move(place.topLeft());
  frame->resize(place.size());
  if (e->visible > 0) KLWindowSetShown(widget, true);
}

void writeName(ApplicationWindow* w, int position)
{
  KLCfgNode** tree = KLSettings();
  if (!tree || position < 0 || position >= w->layoutNames.size()) return;
  const QByteArray name = w->layoutNames[position].toUtf8();
  // The size includes the terminating zero, which KLLayoutsRead relies on when it reads the name
  // as a C string.
  KLCfgSet(tree, sectionOf(position).constData(), "Name", KL_CFG_TEXT, name.constData(), size_t(name.size()) + 1);
}

void captureLayout(ApplicationWindow* w, int position)
{
  for (int i = 0; i < KL_LAYOUT_WINDOWS; ++i) captureEntry(&w->layoutEntries[position][i], position, i, windowAt(w, i));
}

void applyLayout(ApplicationWindow* w, int position)
{
  for (int i = 0; i < KL_LAYOUT_WINDOWS; ++i) applyEntry(&w->layoutEntries[position][i], position, i, windowAt(w, i));
}

// The Windows menu carries the layouts' F-key shortcuts, so it follows every
// change rather than waiting for its next opening. Queued: the change may come
// from one of the menu's own actions, which refilling the menu deletes.
void refreshMenu(ApplicationWindow* w)
{
  // Found by name at run time, so windowsMenuAboutToShow must remain a slot or invokable method.
  QMetaObject::invokeMethod(w, "windowsMenuAboutToShow", Qt::QueuedConnection);
}

} // namespace

void KLWindowSetShown(QWidget* window, bool shown)
{
  if (!window) return;
  // Frame and content change together: the frame is shown before its content and hidden after it.
  // For a detached window both are the same widget and setVisible does it all.
  QWidget* frame = frameOf(window);
  if (shown && frame != window) frame->show();
  window->setVisible(shown);
  if (!shown && frame != window) frame->hide();
}

const char* KLLayoutKeyWord(int window)
{
  return window >= 0 && window < KL_LAYOUT_WINDOWS ? kKeyWords[window] : "";
}

// Null brings back the built-in dialog, so g_question can be called without a check.
void KLLayoutSetNameQuestion(KLLayoutNameQuestion question) { g_question = question ? question : stringDialog; }

// A layout counts when all five window keys exist, and the first incomplete one ends the list even
// if later sections are whole. A damaged key still counts, its entry keeping the values of a fresh
// KLLayoutEntry. The caller's array needs KL_LAYOUT_MAX rows.
int KLLayoutsRead(KLCfgNode** tree, KLLayoutEntry (*entries)[KL_LAYOUT_WINDOWS], QStringList* names)
{
  int count = 0;
  names->clear();
  for (; count < KL_LAYOUT_MAX; ++count) {
    bool complete = true;
    for (int i = 0; i < KL_LAYOUT_WINDOWS; ++i) {
      entries[count][i] = KLLayoutEntry();
      if (!keyExists(tree, count, i)) {
        complete = false;
        break;
      }
      reloadEntry(tree, &entries[count][i], count, i);
    }
    if (!complete) break;
    QString name = QStringLiteral("Layout%1").arg(count);
    const KLCfgNode* node = tree ? KLCfgFind(tree, sectionOf(count).constData(), "Name") : nullptr;
    if (node && node->type == KL_CFG_TEXT && node->data) name = QString::fromUtf8(reinterpret_cast<const char*>(node->data));
    *names << name;
  }
  return count;
}

QRect KLLayoutPlace(const KLLayoutEntry& e, const QRect& firstScreen, const QRect& allScreens)
{
  const double W = firstScreen.width(), H = firstScreen.height();
  const int w = pixels(W, e.width), h = pixels(H, e.height);
  QPoint at(pixels(W, e.x), pixels(H, e.y));
  const QRect inside = QRect(at, QSize(w, h)) & allScreens;
  // Up to 128 pixels of width and 16 of height may lie outside the screens. With one 1920 wide
  // screen, a window 1000 wide at x 1000 shows 920 and stays; at 1100 it shows 820, less than 872,
  // and goes to (64, 64) with its size unchanged.
  if (inside.width() < w - 128 || inside.height() < h - 16) at = QPoint(64, 64);
  return QRect(at, QSize(w, h));
}

void KLLayoutsLoad(QMainWindow* window)
{
  auto* w = static_cast<ApplicationWindow*>(window);
  KLLogPrintf(KLLog, "Loading layouts...");
  KLCfgNode** tree = KLSettings();
  const int count = KLLayoutsRead(tree, w->layoutEntries, &w->layoutNames);
  w->layoutCount = count;
  KLLogPrintf(KLLog, "%d layouts loaded", count);

  if (count > 0) {
    int32_t current = 0;
    if (tree) KLCfgGet(tree, kSection, "CurrentLayout", KL_CFG_INT, &current, sizeof current);
    // With -1, KLLayoutSwitch neither returns early for layout 0 nor captures the windows, which
    // are not yet placed, over a stored layout. A stored number out of range leaves it at -1 and
    // the windows where they are.
    w->currentLayout = -1;
    KLLayoutSwitch(w, current);
    refreshMenu(w);
    return;
  }

  KLLogPrintf(KLLog, "Creating default layouts...");
  w->layoutNames = QStringList{QStringLiteral("Media working Layout"), QStringLiteral("Editing Layout")};
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < KL_LAYOUT_WINDOWS; ++i) {
      const double* d = kDefaults[p][i];
      w->layoutEntries[p][i] = KLLayoutEntry{d[0], d[1], d[2], d[3], d[4]};
    }
  w->layoutCount = 2;
  // Start-up uses the second default, "Editing Layout", whose windows are all visible.
  w->currentLayout = 1;
  applyLayout(w, 1);
  refreshMenu(w);
  KLLogPrintf(KLLog, "Done");
}

void KLLayoutSwitch(QMainWindow* window, int p)
{
  auto* w = static_cast<ApplicationWindow*>(window);
  if (p == w->currentLayout || p < 0 || p >= w->layoutCount) return;
  // The layout being left takes on the windows' present places, in memory and in the settings.
  // This must precede applyLayout, which moves the same windows.
  if (w->currentLayout >= 0) {
    captureLayout(w, w->currentLayout);
    writeName(w, w->currentLayout);
  }
  w->currentLayout = p;
  applyLayout(w, p);
  refreshMenu(w);
}

void KLLayoutSaveCurrent(QMainWindow* window)
{
  auto* w = static_cast<ApplicationWindow*>(window);
  if (w->layoutCount >= KL_LAYOUT_MAX) return;
  QString name = QStringLiteral("My Layout");
  for (;;) {
    // The loop ends with an acceptable name or when the question is refused, before anything has
    // changed. name keeps the last input, so after a rejection the user goes on from there.
    if (!g_question(w, tr("Entitle current windows Layout"), &name)) return;
    qsizetype lead = 0;
    while (lead < name.size() && name[lead] == QLatin1Char(' ')) ++lead;
    const QString trimmed = name.mid(lead);
    if (trimmed.isEmpty()) {
      KLAsk().critical(w, tr("Invalid Name"), tr("Name must not be empty.\nPlease specify a valid non-empty name."));
      continue;
    }
    bool taken = false;
    // Compared without regard to case and after dropping leading spaces: "  editing layout"
    // clashes with "Editing Layout".
    for (int i = 0; i < w->layoutCount; ++i) taken |= w->layoutNames[i].compare(trimmed, Qt::CaseInsensitive) == 0;
    if (taken) {
      KLAsk().critical(w, tr("Invalid Name"), tr("Name already exists.\nPlease specify a unique name."));
      continue;
    }
    name = trimmed;
    break;
  }
  const int n = w->layoutCount;
  w->currentLayout = n;
  while (w->layoutNames.size() > n) w->layoutNames.removeLast();
  w->layoutNames << name;
  w->layoutCount = n + 1;
  // captureEntry leaves the entry of a missing window alone, so without this reset it would
  // inherit what a deleted layout left in the slot.
  for (int i = 0; i < KL_LAYOUT_WINDOWS; ++i) w->layoutEntries[n][i] = KLLayoutEntry();
  captureLayout(w, n);
  refreshMenu(w);
}

void KLLayoutDeleteCurrent(QMainWindow* window)
{
  auto* w = static_cast<ApplicationWindow*>(window);
  const int p = w->currentLayout;
  if (p < 0 || p >= w->layoutCount) return;
  KLCfgNode** tree = KLSettings();
  if (tree) KLCfgDelete(tree, sectionOf(p).constData(), nullptr);
  for (int q = p; q + 1 < w->layoutCount; ++q)
    for (int i = 0; i < KL_LAYOUT_WINDOWS; ++i) w->layoutEntries[q][i] = w->layoutEntries[q + 1][i];
  w->layoutNames.removeAt(p);
  --w->layoutCount;
  // The moved layouts' keys follow them to their new sections; otherwise the
  // next apply would reload the values of the layout that stood there before.
  if (tree) {
    for (int q = p; q < w->layoutCount; ++q) {
      for (int i = 0; i < KL_LAYOUT_WINDOWS; ++i) writeEntry(w->layoutEntries[q][i], q, i);
      writeName(w, q);
    }
    // After deleting layout 1 of three, layout 2 now lives in section 1 and its old section 2 has
    // to go. If the deleted layout was the last, its section is already gone.
    if (w->layoutCount > p) KLCfgDelete(tree, sectionOf(w->layoutCount).constData(), nullptr);
  }
  // Keeps KLLayoutSwitch from capturing the deleted layout's windows into the one that moved to
  // its place. When the last remaining layout goes, the target is -1 as well and the switch does
  // nothing.
  w->currentLayout = -1;
  KLLayoutSwitch(w, p < w->layoutCount ? p : p - 1);
  refreshMenu(w);
}

void KLLayoutsSave(QMainWindow* window)
{
  auto* w = static_cast<ApplicationWindow*>(window);
  KLCfgNode** tree = KLSettings();
  if (!tree) return;
  // All possible sections are dropped first, because KLLayoutsRead counts whatever complete
  // sections it finds and would bring leftovers back.
  for (int p = 0; p < KL_LAYOUT_MAX; ++p) KLCfgDelete(tree, sectionOf(p).constData(), nullptr);
  for (int p = 0; p < w->layoutCount; ++p) {
    // The windows on screen show the current layout alone; the others are written from memory, as
    // they were last captured or loaded.
    if (p == w->currentLayout)
      captureLayout(w, p);
    else
      for (int i = 0; i < KL_LAYOUT_WINDOWS; ++i) writeEntry(w->layoutEntries[p][i], p, i);
    writeName(w, p);
  }
  const int32_t current = w->currentLayout;
  KLCfgSet(tree, kSection, "CurrentLayout", KL_CFG_INT, &current, sizeof current);
}
