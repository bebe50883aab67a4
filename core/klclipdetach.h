#pragma once
// Clips copied to be kept outside any timeline (the clipboard, bins).

struct KLClip;

// Clears what such a copy still holds of the timeline it came from: its
// track, its list links, geometry and input tracks (the previous-track marker
// stays: it means the same wherever the clip is placed). Closing that
// timeline then leaves the copy whole.
void KLClipDetach(KLClip* clip);
