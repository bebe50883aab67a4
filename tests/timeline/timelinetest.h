#pragma once
// The model fixture with the timeline editor's records installed: every
// track and clip made in a test carries its record, and widgets' operations
// are recorded instead of done.
#include "tests/core/modeltest.h"

#include "timeline/kvrecords.h"

#include "core/klpicture.h"
#include "host/klsvc_picsound.h"

#include <utility>
#include <vector>

struct GuiOpsSeen {
  std::vector<QWidget*> closed;
  std::vector<KLsbClipParams*> deleted;
  std::vector<std::pair<KLsbClipParams*, double>> times;
  std::vector<KLClip*> removedBlocks;
  std::vector<QWidget*> shown; // windows that answer "visible"
};
inline GuiOpsSeen& guiSeen()
{
  static GuiOpsSeen s;
  return s;
}

// Stand-ins for widgets: any distinct address will do, nothing dereferences them.
template <class T> T* fakeObject(int n) { return reinterpret_cast<T*>(uintptr_t(0x1000 + 16 * n)); }

class TimelineTest : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    removeHooks();
    guiSeen() = {};
    KVTimelineModelInstall();
    KVGuiOps ops{};
    ops.closeWindow = [](QWidget* w) { guiSeen().closed.push_back(w); };
    ops.windowShown = [](QWidget* w) {
      for (QWidget* s : guiSeen().shown)
        if (s == w) return 1;
      return 0;
    };
    ops.deleteStrip = [](KLsbClipParams* s) { guiSeen().deleted.push_back(s); };
    ops.stripSetTime = [](KLsbClipParams* s, double x) { guiSeen().times.push_back({s, x}); };
    ops.removeClipBlock = [](KLClip* c) { guiSeen().removedBlocks.push_back(c); };
    KVGuiOpsInstall(&ops);
  }
  void TearDown() override
  {
    // The records go with their objects, so the hooks stay until then.
    tavFreeAllProjects();
    KVGuiOpsInstall(nullptr);
    KVTimelineModelRemove();
    ModelTest::TearDown();
  }

  static KVClipGuiRecord* rec(const KLClip* c) { return KVClipRecord(c); }

  // Fills every icon entry of the clip with a small picture.
  static void fillIcons(KLClip* c)
  {
    KVIconArray* a = rec(c)->icons;
    for (uint32_t i = 0; i < a->count; ++i) {
      KLPicDestroy(a->entries[i].picture);
      a->entries[i].picture = KLPicCreate(4, 3, 32);
      a->entries[i].wanted = 1;
    }
  }
  static int iconsBuilt(const KLClip* c)
  {
    const KVIconArray* a = rec(c)->icons;
    int n = 0;
    for (uint32_t i = 0; i < a->count; ++i) n += a->entries[i].picture != nullptr;
    return n;
  }
  static void giveWaveform(KLClip* c)
  {
    if (!rec(c)->waveform) rec(c)->waveform = klsvc::KLSoundNew(c->start, c->end, 1000, 1);
  }
  static void setMode(KLClip* c, uint32_t mode)
  {
    rec(c)->iconMode = mode;
    KVClipIconCount(rec(c)->icons, c);
  }
};
