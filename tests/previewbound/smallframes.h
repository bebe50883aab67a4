#pragma once
// Small frames keep the sanitizer builds quick: the timeline's output
// settings, its project and the preview bound to it at 96 by 72.
#include "core/klcore.h"
#include "core/kloutputpreset.h"
#include "player/trpreviewwindow_gui.h"
#include "timeline/kvstory_gui.h"

inline void UseSmallFrames(KVStoryboard* tl, TRPreviewWindow* preview)
{
  KLOutputPreset* s = tl->settings;
  s->Width = 96;
  s->Height = 72;
  {
    KLLocker lock;
    tl->project()->width = s->Width;
    tl->project()->height = s->Height;
  }
  preview->setFrameSettings(s->Width, s->Height, s->Aspect, s->imageAspect, s->Timebase);
}
