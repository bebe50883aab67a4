#pragma once
// The preview shows the timeline window's current timeline: whenever the
// current tab changes the preview is given that timeline's frame cache,
// render track, frame settings, extent, play segment and time, and follows
// the timeline's time and extent from then on.

class KVStoryDlg;
class TRPreviewWindow;

void TRPreviewBind(TRPreviewWindow* preview, KVStoryDlg* timelines);
