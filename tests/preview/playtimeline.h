#pragma once
// The timeline a playback test's preview window shows: four seconds at 25
// frames a second, its time and segment handed straight to the window, its
// sound switch, format and meter set by the test.
#include "widgets/kvvolumeindicator_gui.h"
#include "player/trpreviewwindow_gui.h"

namespace ptest {

struct Timeline : TRPreviewTimeline {
  TRPreviewWindow* win = nullptr;
  double time = 0;
  bool sound = true;
  int rate = 44100, channels = 2, bits = 16;
  double currentTime() const override { return time; }
  double frameRate() const override { return 25.0; }
  double extentStart() const override { return 0; }
  double extentEnd() const override { return 4; }
  void setCurrentTime(double t) override
  {
    time = t;
    win->SetTime(t);
  }
  void setPlaySegment(double a, double b) override { win->PRsegmentchanged(a, b); }
  int timeFlags(double) const override { return 0; }
  bool clipsExtent(double*, double*) const override { return false; }
  void placeOnCursor(const KLDNDData&) override {}
  KVVolumeIndicator* meter = nullptr;
  KVVolumeIndicator* volumeMeter() const override { return meter; }
  bool soundOn() const override { return sound; }
  void soundFormat(int* r, int* c, int* b) const override
  {
    *r = rate;
    *c = channels;
    *b = bits;
  }
};

} // namespace ptest
