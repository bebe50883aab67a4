#pragma once
// The key/curve editor's rules apart from its widgets: the curves it shows,
// the key selection kept in the keys' flags, the commands on selected keys,
// the curve area's coordinate maps, hit tests and mouse editing, the value
// labels and the value scale's drags. The widgets (klpolydia_gui.h) are thin
// over these and only paint and forward events.
//
// Key times are clip-relative (0 at the clip's start, 1 at its end); key
// values are normalised (0 and 1 are the parameter's minimum and maximum).

#include "core/klcurve.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

// Selection bits of a key's flags: component c is selected by 8 << c.
constexpr uint32_t POLY_SELECTED = 8 | 16 | 32;
inline uint32_t polySelectBit(int component) { return 8u << component; }

// The owning control's edit of a key's values: gets the callback owner and
// the first selected key's three values; nonzero when they were changed.
using PolyEditCallback = int (*)(void* owner, double* values);

struct PolyCurveEntry {
  enum : uint32_t { Visible = 1, LimitBelow = 2, LimitAbove = 4 };
  void* owner = nullptr;
  QColor colour[3] = {QColor(96, 96, 96), QColor(64, 64, 64), QColor(32, 32, 32)};
  uint32_t flags = 7;
  KLCurve* curve = nullptr;
  double minimum = 0, maximum = 1.0;      // the parameter's real range
  double clipStart = 0, clipEnd = 1.0;    // seconds of key times 0 and 1
  double lowLimit = 0, highLimit = 1.0;   // normalised limits of moves
  QString name;
  int scaleKind = 0;  // 0 numbers, 2 colour component numbers, 4 angles
  PolyEditCallback callback = nullptr;
  void* callbackOwner = nullptr;
  PolyCurveEntry* next = nullptr;
  PolyCurveEntry* prev = nullptr;

  bool visible() const { return flags & Visible; }
  int components() const { return KLCurveComponents(curve); }
  // Key time of an editor time in seconds; the time itself for an empty span.
  double keyTime(double seconds) const;
  // Real value of a normalised one.
  double real(double v) const { return minimum + v * (maximum - minimum); }
};

// The editor's curves and the commands on their selected keys.
class PolyEdit {
public:
  PolyEdit() = default;
  PolyEdit(const PolyEdit&) = delete;
  PolyEdit& operator=(const PolyEdit&) = delete;
  ~PolyEdit();

  PolyCurveEntry* head = nullptr;  // the front entry
  void* owner = nullptr;           // written into new entries
  double valueExtent[2] = {0, 1.0};
  double selectedValueExtent[2] = {3e37, -1e37};
  double selectedTimeExtent[2] = {3e37, -1e37};

  // What the editor tells its owner and its widgets.
  std::function<void(KLCurve*)> itemChanged;
  std::function<void()> itemsChanged;
  std::function<void(const QString&)> endOfEditing;
  std::function<void()> repaint;

  PolyCurveEntry* addParameterCurves(KLCurve* curve, const QString& name, const char* timeMode, const char* kind,
                                     PolyEditCallback callback, void* callbackOwner);
  PolyCurveEntry* replaceCurve(KLCurve* oldCurve, KLCurve* newCurve);
  PolyCurveEntry* setCurveVisible(KLCurve* curve, int mode);
  void setCurveColors(KLCurve* curve, const QColor& a, const QColor& b, const QColor& c);
  void setCurveColor(KLCurve* curve, const QColor& a);
  void setCurveRanges(KLCurve* curve, double clipStart, double clipEnd, double minimum, double maximum);
  void setCurveLimits(KLCurve* curve, double low, double high);

  PolyCurveEntry* findEntry(const KLCurve* curve) const;
  PolyCurveEntry* firstVisibleEntry() const;
  PolyCurveEntry* firstSelectedEntry(PolyCurveEntry* from, bool visibleOnly) const;
  PolyCurveEntry* tail() const;
  // what 0 entries, 1 keys, 2 selected keys, 3 entries holding a selected key.
  int countKeys(int what, bool visibleOnly) const;
  void bringToFront(PolyCurveEntry* entry);

  void clearSelection();
  void computeBounds();
  void clampMove(double* dt, double* dv) const;
  void moveSelected(double dt, double dv, double tension, double continuity, double bias, int what);
  int selectInRect(double timeA, double valueA, double timeB, double valueB);

  void deleteSelKeys();
  void editSelKeys();
  // Shapes: 0 Corner, 1 Smooth, 2 Corner-Smooth, 3 Smooth-Corner.
  void setKeyShape(int shape);
  static void keyShape(int shape, double* tension, double* continuity, double* bias);

  // The text a finished drag of keys reports: the name of the one visible
  // entry with selected keys, "Parameters" for several, empty for none.
  QString dragText() const;
  static QString commandText();

private:
  void changed(const std::vector<PolyCurveEntry*>& entries, bool endEdit);
};

// The curve area's mapping between key time/normalised value and pixels, over
// a widget of w x h with a 2-pixel margin. An area no larger than its margins,
// or an empty time or value span, maps everything to the margin and back to
// the start of the span.
struct PolyView {
  int w = 0, h = 0;
  double t0 = 0, t1 = 1.0;  // key time at the left and right end
  double lo = 0, hi = 1.0;  // value at the bottom and top
  bool usable() const { return w > 4 && h > 4 && t1 != t0 && hi != lo; }
  int X(double t) const;
  int Y(double v) const;
  double T(int x) const;
  double V(int y) const;
};

// The curve area's editing state and mouse rules.
class PolyArea {
public:
  explicit PolyArea(PolyEdit* edit) : edit(edit) {}

  enum Modifier { Shift = 1, Control = 2, Alt = 4 };

  PolyEdit* edit;
  PolyView view;
  double currentTime = -1.0;  // seconds
  int mode = 0;               // 0 idle, 1 moving keys, 2 rubber band
  int last[2] = {0, 0};
  double press[2] = {0, 0};
  double band[2] = {0, 0};
  KLKf* hitKey = nullptr;
  int hitComponent = 0;
  bool hLock = false, vLock = false;
  bool moved = false;

  // Told of what the area does beyond its keys.
  std::function<void(double)> timeSignal;
  std::function<void(const QString&)> endOfEditing;
  std::function<void(const QString&)> statusText;
  std::function<void(int kind, double minimum, double maximum)> scaleRange;
  std::function<void(int x, int y)> movePointer;  // widget coordinates

  KLKf* hitKeyAt(double t, double v);
  PolyCurveEntry* curveAt(int x, int y, int* component, bool rear = false) const;
  bool insertKeyAt(int x, int y);
  // Real units of the front entry; b < a resets to the keys' extent. True
  // when the range changed.
  bool setValueRange(double a, double b);
  // Moves the entry to the front and gives the scale its range.
  void bringToFront(PolyCurveEntry* entry);
  void toggleHLock();
  void toggleVLock();

  void pressLeft(int x, int y, int modifiers);
  void move(int x, int y, int modifiers);
  void release(int modifiers);

  // The time cursor's column, or -1 without a visible entry.
  int cursorColumn() const;
  // Whether the selection's guide lines are drawn (mode 1 with a selection).
  bool showsGuides() const;

private:
  void tellScale();
};

// Value labels of the curve area and of the value scale.
struct PolyTick {
  int y;
  int length;
  int height;
  bool operator==(const PolyTick&) const = default;
};
struct PolyLabel {
  int y;  // baseline
  QString text;
  bool operator==(const PolyLabel&) const = default;
};
struct PolyLabels {
  std::vector<PolyTick> ticks;
  std::vector<PolyLabel> labels;
};
// Number labels over [minimum, maximum] on a widget h high; onScale picks the
// scale's tick lengths and its first label strictly above the minimum.
PolyLabels polyNumberLabels(double minimum, double maximum, int h, int lineHeight, int ascent, bool onScale);
// Angle labels in degrees.
PolyLabels polyAngleLabels(double minimum, double maximum, int h, int lineHeight, int ascent);

// A drag on the value scale from (lastX, lastY) to (x, y): the real range the
// user asks for. False when nothing changes (same point, no range, no area).
bool polyScaleDrag(double minimum, double maximum, int h, int lastX, int lastY, int x, int y, double* newMinimum,
                   double* newMaximum);
