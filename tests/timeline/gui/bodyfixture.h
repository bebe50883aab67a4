#pragma once
// Timelines for the clip area, the header column and the body: groups, lane
// clips, transitions and filters from the group text of the model tests, on
// top of the host with its modules; pixel probes of grabbed widgets.
#include "guitest.h"

#include "tests/timeline/groupfixture.h"

#include "shell/klasker.h"
#include "shell/klprefs.h"
#include "host/klsvc_picsound.h"
#include "timeline/kvmetrics.h"
#include "timeline/kvstorytracks_gui.h"
#include "widgets/klnumber_gui.h"

#include <QDir>
#include <QFontMetrics>
#include <QImage>

#include <cmath>
#include <memory>
#include <vector>

namespace body {

// Answers the program's questions from a queue, then with `otherwise`, and
// keeps what each question showed.
class Answers : public KLAsker {
public:
  explicit Answers(int otherwise = -1) : m_otherwise(otherwise) {}
  std::vector<int> answers;
  QStringList captions, texts;
  std::vector<QStringList> buttons;
  int ask(Kind, QWidget*, const QString& caption, const QString& text, const QStringList& b, int, int) override
  {
    captions << caption;
    texts << text;
    buttons.push_back(b);
    if (answers.empty()) return m_otherwise;
    const int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }

private:
  int m_otherwise;
};

// Two video groups and a sound group, oldest first. V1: a clip into a
// transition into a clip, a filter under the first clip and one under the
// transition; V2: a plain clip; A1: a clip over [0, 5].
constexpr const char* kGroups = R"(
video
video
audio
clip c1 V1 A 0 4
clip c2 V1 B 3 8
filter f1 V1 A 0 4
filter ft V1 H 3 4
trans t1 V1 3 4 3.5 A B
clip c3 V2 A 1 6
clip s1 A1 A 0 5
)";

inline QColor color(int slot) { return KLPrefsColor(slot); }
inline QRgb rgb(int slot) { return color(slot).rgb(); }

// The edge zone of clips and transitions.
inline int zone() { return std::max(6, QFontMetrics(KLPrefsFont(KL_FONT_CLIP)).maxWidth() / 4); }

// A summary of `channels` sine waves over the clip, as the builder stores one.
inline void giveWaveform(KLClip* c, int channels)
{
  KLLocker lock;
  KLSound* s = klsvc::KLSoundNew(c->start, c->end, 1000, channels);
  for (uint32_t i = 0; i < s->Frames; ++i)
    for (int ch = 0; ch < channels; ++ch)
      s->Samples[i * channels + ch] = float(std::sin(i * 0.01 * (ch + 1)) * (0.3 + 0.6 * ch));
  KVClipRecord(c)->waveform = s;
}

// Where the screenshots go: a folder of the test's home (or TAV_SHOT_DIR, to
// keep them after the run), never the repo.
inline QString shotPath(const char* name)
{
  const QString keep = qEnvironmentVariable("TAV_SHOT_DIR");
  const QString dir = keep.isEmpty() ? QString::fromStdString(tavTestHome()) + QStringLiteral("/shots") : keep;
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
}

class BodyTest : public TimelineGui {
protected:
  void SetUp() override
  {
    TimelineGui::SetUp();
    KLPrefsDefaults();
  }
  // A project from the group text, freed with the others.
  groups::GroupFixture& build(const char* text = kGroups)
  {
    fixture = std::make_unique<groups::GroupFixture>(text);
    projects.push_back(fixture->project());
    return *fixture;
  }
  // The rows of the groups as the clip area lays them out: the top of each
  // group (under its separator) and the y below it.
  static std::vector<std::pair<int, int>> areaRows(KVStoryTracks2& area)
  {
    std::vector<std::pair<int, int>> rows;
    KLLocker lock;
    std::vector<KLTrack*> heads;
    for (KLTrack* t = area.project->tracks; t; t = t->next)
      if (t->kind == KL_TRACK_MIXING) heads.insert(heads.begin(), t);
    int y = area.vOffset;
    for (KLTrack* h : heads) {
      const int top = y + KVGroupGap(h);
      y = area.paintGroup(nullptr, y, h);
      rows.push_back({top, y});
    }
    return rows;
  }

  std::unique_ptr<groups::GroupFixture> fixture;
};

} // namespace body
