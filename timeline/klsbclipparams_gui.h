#pragma once
// The parameter strip the clip area shows under a clip: one 48-pixel row per
// animated value of the clip's parameters, each a key/curve editor over the
// clip's length. It rebuilds itself when the clip's set of curves changes,
// passes edits on to the render caches and the Effects window, and turns the
// editors' clip-relative times into timeline times.

#include <QFrame>

#include <vector>

struct KLClip;
struct KLCurve;
class Polydia;

class KLsbClipParams : public QFrame {
  Q_OBJECT
public:
  static constexpr int kRowHeight = 48;

  struct Row {
    int field;
    int element;
    KLCurve* curve;
    Polydia* editor;
  };

  KLsbClipParams(QWidget* parent, KLClip* clip);
  ~KLsbClipParams() override;

  int count = 0;
  std::vector<Row> rows;   // in field order, and element order within a field
  KLClip* clip = nullptr;

  // 0 when there was nothing to do (no clip, or up to date), 1 otherwise.
  int rebuild();
  bool isUpToDate() const;
  int stripHeight() const;

public slots:
  // x is clip-relative: 0 at the clip's start, 1 at its end.
  void SetTime(double x);
  void ParamShowHide();
  void ParamsRedraw();
  void ParamsAreChanged();
  void TimeSlotInternal(double x);

signals:
  // A time picked in a row, in timeline seconds.
  void TimeSignal(double t);

protected:
  void resizeEvent(QResizeEvent* e) override;

private:
  Polydia* makeEditor(int field, KLCurve* curve);
};

// Installs the widgets' side of the timeline records: the model's records
// (KVTimelineModelInstall), the operations on strips and track windows, and
// the Effects window's way to the strips. At start-up, before any project.
void KVTimelineGuiInstall();
