#pragma once
// Track groups for tests: a small text that builds groups, lane clips with
// media limits, transitions with cut points and filters; a one-line picture
// of a group to compare with; and a check of the whole project against the
// rules every edit must keep.
//
// The text, one statement a line ('#' starts a comment):
//   video | audio                         a new group (heads V1, V2 ... / A1 ...)
//   clip NAME HEAD LANE START END [MS IN OUT ME]
//                                         a lane clip (LANE A or B), with media limits
//   filter NAME HEAD LANE START END       a filter clip over lane A, B or the head (H)
//   trans NAME HEAD START END CUT IN0 IN1 a transition; inputs A, B (the lanes'
//                                         outputs), U (underlay) or - (none)
// Statements act in order: write filters before the transitions that read
// through them. The picture of a group lists, from the oldest track:
//   A[c1 0-10, c3 20-30] A+[f1 0-10] B[c2 8-20] T[t1 8-10 @9 A>B]
// with "+" for each filter track over a lane, "?" for a clip made by the code
// under test and P for the previous-track marker among the inputs.
#include "timelinetest.h"

#include "timeline/kvgroups.h"

#include "core/klclipparam.h"
#include "core/kldatablock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace groups {

// Media limits live in four Float fields of the lane clips' class: media
// start, in, out and media end (all 0: the clip has no trimmable media). A
// fifth field holds a FloatA curve for key tests.
enum { kMediaStart, kIn, kOut, kMediaEnd, kLevel };

inline double limit(const KLClip* c, int field)
{
  double v[3] = {0, 0, 0};
  KLDataGetValue(&c->cls->df, c->values, field, 0, 0, v);
  return v[0];
}
inline void setLimit(KLClip* c, int field, double value)
{
  const double v[3] = {value, 0, 0};
  KLDataSetValue(&c->cls->df, c->values, field, 0, 0, v);
}

// The plug-in's Trim over those fields: the query answers them, the apply
// takes any in and out inside the media.
inline int trimByFields(KLInstance* inst, int phase, double* ms, double* in, double* out, double* me)
{
  auto* c = static_cast<KLClip*>(inst->Context->Clip);
  if (!(limit(c, kMediaEnd) > limit(c, kMediaStart))) return 0;
  if (phase == 0) {
    *ms = limit(c, kMediaStart);
    *in = limit(c, kIn);
    *out = limit(c, kOut);
    *me = limit(c, kMediaEnd);
    return 1;
  }
  if (*in < *ms - KL_TIME_EPS || *out > *me + KL_TIME_EPS || *out < *in) return 0;
  setLimit(c, kIn, *in);
  setLimit(c, kOut, *out);
  return 1;
}

struct Classes {
  KLEffectClass* media;       // video lane clips with media limits
  KLEffectClass* sound;       // sound lane clips with media limits
  KLEffectClass* transition;  // two inputs
  KLEffectClass* filter;      // one input, video
  KLEffectClass* filter2;     // Type 2 with two inputs, video
  KLEffectClass* soundFilter; // one input, sound only
};

inline KLEffectClass* laneClass(const char* sign, char renders)
{
  KLEffectClass* c = makeClass(sign, renders, std::string("Test/") + sign);
  for (const char* name : {"MediaStart", "In", "Out", "MediaEnd"}) KLDataFormAddField(&c->df, KLDF_FLOAT, name, 1);
  KLDataFormAddField(&c->df, KLDF_FLOATA, "Level", 1);
  c->Trim = trimByFields;
  KLEffectRegister(c);
  return c;
}

// Registered once per process; short names are their Signs.
inline const Classes& classes()
{
  static const Classes c = [] {
    Classes k{};
    k.media = laneClass("grp-media", 'v');
    k.sound = laneClass("grp-sound", 'a');
    k.transition = registeredClass("grp-trans", 2);
    k.filter = registeredClass("grp-filter", 1);
    k.filter2 = registeredClass("grp-filter2", 2);
    k.filter2->Type = KL_EFFECT_FILTER;
    k.soundFilter = registeredClass("grp-afilter", 1, 'a');
    return k;
  }();
  return c;
}

// Oldest track first.
inline std::vector<KLTrack*> tracksOf(const KLProject* p)
{
  std::vector<KLTrack*> out;
  for (KLTrack* t = p->tracks; t; t = t->next) out.insert(out.begin(), t);
  return out;
}

// The lanes of a head found by the rule itself, so that the check does not
// lean on the code it checks: the first and second lane under the head.
inline KLTrack* laneUnder(const KLTrack* head, int n)
{
  for (KLTrack* t = head->next; t && t->kind != KL_TRACK_MIXING; t = t->next)
    if (t->kind == KL_TRACK_ORDINARY && --n == 0) return t;
  return nullptr;
}

inline std::string fmt(double t)
{
  char b[32];
  std::snprintf(b, sizeof b, "%g", std::fabs(t) < 5e-7 ? 0.0 : t);
  return b;
}

// Everything that breaks the rules of groups, one line each; empty when the
// project keeps them all.
inline std::string problems(const KLProject* p)
{
  std::ostringstream out;
  const std::vector<KLTrack*> all = tracksOf(p);
  auto named = [](const KLTrack* t) { return std::string(t->name ? t->name : "?"); };
  auto span = [](const KLClip* c) { return fmt(c->start) + "-" + fmt(c->end); };
  for (KLTrack* t : all) {
    // Every input names a track of the project or the previous-track marker.
    for (KLClip* c = t->clips; c; c = c->next)
      for (int i = 0, n = KLClipInputCount(c); i < n; ++i) {
        KLTrack* in = KLClipInputTrack(c, i);
        if (in && in != KLPrevTrackMarker() && !KLProjectHasTrack(p, in))
          out << "clip " << span(c) << " on " << named(t) << ": input " << i << " names no track of the project\n";
      }
    // Filter clips cover a clip of the track they filter.
    if (t->kind == KL_TRACK_FILTER) {
      const KLTrack* base = t->next;
      while (base && base->kind == KL_TRACK_FILTER) base = base->next;
      for (KLClip* f = t->clips; f; f = f->next) {
        bool covers = false;
        for (KLClip* c = base ? base->clips : nullptr; c && !covers; c = c->next)
          covers = std::fabs(c->start - f->start) <= KL_TIME_EPS && std::fabs(c->end - f->end) <= KL_TIME_EPS;
        if (!covers) out << "filter " << span(f) << " over " << (base ? named(base) : "nothing") << " covers no clip\n";
      }
    }
    if (t->kind != KL_TRACK_MIXING) continue;
    KLTrack* a = laneUnder(t, 2);
    KLTrack* b = laneUnder(t, 1);
    if (!a || !b) {
      out << named(t) << ": the group lacks a lane\n";
      continue;
    }
    // Transitions: cut points inside, no overlaps.
    for (KLClip* c = t->clips; c; c = c->next) {
      const KVClipGuiRecord* r = KVClipRecord(c);
      if (r && (r->cutTime < c->start - KL_TIME_EPS || r->cutTime > c->end + KL_TIME_EPS))
        out << named(t) << ": cut point " << fmt(r->cutTime) << " outside " << span(c) << "\n";
      if (c->next && c->end > c->next->start + KL_TIME_EPS)
        out << named(t) << ": transitions " << span(c) << " and " << span(c->next) << " overlap\n";
    }
    // Lane clips alternate in time order (two that start together may come
    // in either order) and overlap only under a transition.
    std::vector<KLClip*> seq;
    for (KLTrack* l : {a, b})
      for (KLClip* c = l->clips; c; c = c->next) seq.push_back(c);
    std::stable_sort(seq.begin(), seq.end(), [](const KLClip* x, const KLClip* y) { return x->start < y->start - KL_TIME_EPS; });
    for (size_t k = 0; k < seq.size(); ++k) {
      const bool tiedWithNext = k + 1 < seq.size() && std::fabs(seq[k + 1]->start - seq[k]->start) <= KL_TIME_EPS;
      if (tiedWithNext) {
        if (seq[k]->track == seq[k + 1]->track) out << named(t) << ": two clips start together on one lane\n";
        ++k;
        continue;
      }
      if (seq[k]->track != (k % 2 == 0 ? a : b))
        out << named(t) << ": clip " << span(seq[k]) << " is on the wrong lane\n";
    }
    for (KLClip* x = a->clips; x; x = x->next)
      for (KLClip* y = b->clips; y; y = y->next) {
        const double s = std::max(x->start, y->start), e = std::min(x->end, y->end);
        if (e - s <= KL_TIME_EPS) continue;
        bool covered = false;
        for (KLClip* tr = t->clips; tr && !covered; tr = tr->next)
          covered = tr->start <= s + KL_TIME_EPS && tr->end >= e - KL_TIME_EPS;
        if (!covered) out << named(t) << ": lane clips overlap over " << fmt(s) << "-" << fmt(e) << " without a transition\n";
      }
  }
  return out.str();
}

// A project built from the text, with names for its clips.
class GroupFixture {
public:
  explicit GroupFixture(const char* text = "") : p(KLProjectNew()) { build(text); }

  KLProject* project() const { return p; }

  void build(const char* text)
  {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string op;
      if (!(words >> op)) continue;
      if (op == "video") {
        EXPECT_TRUE(KVProjectAddVideoTrack(p));
      } else if (op == "audio") {
        EXPECT_TRUE(KVProjectAddAudioTrack(p));
      } else if (op == "clip") {
        std::string name, h, lane;
        double s, e, lim[4] = {0, 0, 0, 0};
        words >> name >> h >> lane >> s >> e >> lim[0] >> lim[1] >> lim[2] >> lim[3];
        KLTrack* hd = head(h.c_str());
        KLTrack* track = laneUnder(hd, lane == "A" ? 2 : 1);
        KLClip* c = place(hd->content == KL_CONTENT_SOUND ? classes().sound : classes().media, track, s, e, name);
        for (int i = 0; c && i < 4; ++i) setLimit(c, i, lim[i]);
      } else if (op == "filter") {
        std::string name, h, lane;
        double s, e;
        words >> name >> h >> lane >> s >> e;
        KLTrack* hd = head(h.c_str());
        KLTrack* base = lane == "H" ? hd : laneUnder(hd, lane == "A" ? 2 : 1);
        KLClip* f = place(classes().filter, filterTrackOver(base, s, e), s, e, name);
        if (f) KLClipSetInputTrack(f, 0, KLPrevTrackMarker());
      } else if (op == "trans") {
        std::string name, h, in0, in1;
        double s, e, cut;
        words >> name >> h >> s >> e >> cut >> in0 >> in1;
        KLTrack* hd = head(h.c_str());
        KLClip* c = place(classes().transition, hd, s, e, name);
        if (!c) continue;
        KVClipRecord(c)->cutTime = cut;
        KLClipSetInputTrack(c, 0, inputTrack(hd, in0));
        KLClipSetInputTrack(c, 1, inputTrack(hd, in1));
      } else {
        ADD_FAILURE() << "unknown statement: " << line;
      }
    }
  }

  KLTrack* head(const char* name) const
  {
    for (KLTrack* t = p->tracks; t; t = t->next)
      if (t->kind == KL_TRACK_MIXING && t->name && std::string(t->name) == name) return t;
    ADD_FAILURE() << "no head " << name;
    return nullptr;
  }
  KLTrack* lane(const char* headName, char which) const { return laneUnder(head(headName), which == 'A' ? 2 : 1); }

  KLClip* operator[](const std::string& name) const
  {
    auto it = clips.find(name);
    if (it == clips.end()) ADD_FAILURE() << "no clip " << name;
    return it == clips.end() ? nullptr : it->second;
  }
  // Names a clip made by the code under test.
  void name(KLClip* c, const std::string& n)
  {
    names.push_back(n);
    c->userData = const_cast<char*>(names.back().c_str());
    clips[n] = c;
  }

  // The picture of one group (see above).
  std::string picture(const char* headName) const
  {
    KLTrack* hd = head(headName);
    KLTrack* a = laneUnder(hd, 2);
    KLTrack* b = laneUnder(hd, 1);
    KLTrack* under = a ? a->next : nullptr;
    std::string out;
    std::string label;
    for (KLTrack* t = under ? under->prev : tracksOf(p).front(); t; t = t->prev) {
      if (t == a) label = "A";
      else if (t == b) label = "B";
      else if (t == hd) label = "T";
      else if (t->kind == KL_TRACK_FILTER) label += "+";
      else break;
      if (!out.empty()) out += " ";
      out += label + "[";
      for (KLClip* c = t->clips; c; c = c->next) {
        if (c != t->clips) out += ", ";
        out += (c->userData ? static_cast<const char*>(c->userData) : "?") + std::string(" ") + fmt(c->start) + "-" + fmt(c->end);
        if (t == hd) {
          out += " @" + fmt(KVClipRecord(c)->cutTime) + " " + inputName(hd, KLClipInputTrack(c, 0)) + ">" +
                 inputName(hd, KLClipInputTrack(c, 1));
        }
      }
      out += "]";
      if (t == hd) break;
    }
    return out;
  }

  // A clip placed on the track and named. Names ride in the clip's user
  // data: the test classes have no DeleteUserData, and a copy starts
  // without, so a clip made by the code under test shows as "?".
  KLClip* place(KLEffectClass* cls, KLTrack* track, double s, double e, const std::string& n)
  {
    KLClip* c = KLClipNew(cls, track, s, e);
    if (!c || !KLTrackPlaceClip(c, track, s, e)) {
      ADD_FAILURE() << "cannot place " << n;
      KLClipFree(c);
      return nullptr;
    }
    name(c, n);
    return c;
  }

private:
  static KLTrack* inputTrack(KLTrack* hd, const std::string& w)
  {
    KLTrack* a = laneUnder(hd, 2);
    KLTrack* b = laneUnder(hd, 1);
    if (w == "A") return b->next;
    if (w == "B") return hd->next;
    if (w == "U") return a->next;
    return nullptr;
  }
  static std::string inputName(KLTrack* hd, const KLTrack* in)
  {
    if (!in) return "-";
    if (in == KLPrevTrackMarker()) return "P";
    for (const char* w : {"A", "B", "U"})
      if (in == inputTrack(hd, w)) return w;
    return "?";
  }
  // The first filter track over `base` free over [s, e], else a new one
  // right under the next track that is no filter track.
  static KLTrack* filterTrackOver(KLTrack* base, double s, double e)
  {
    KLTrack* t = base->prev;
    for (; t && t->kind == KL_TRACK_FILTER; t = t->prev) {
      bool taken = false;
      for (KLClip* c = t->clips; c; c = c->next) taken |= c->start < e && c->end > s;
      if (!taken) return t;
    }
    KLTrack* made = t ? KLTrackInsertAfter(t) : KLProjectAddTrack(base->project);
    made->kind = KL_TRACK_FILTER;
    made->content = base->content;
    return made;
  }

  KLProject* p;
  std::map<std::string, KLClip*> clips;
  std::deque<std::string> names;
};

// A model test with the group classes registered.
class GroupTest : public TimelineTest {
protected:
  void SetUp() override
  {
    TimelineTest::SetUp();
    classes();
  }
};

// Selects and marks the clips named in the space-separated list.
inline void select(const GroupFixture& g, const std::string& names)
{
  std::istringstream in(names);
  for (std::string n; in >> n;)
    if (KLClip* c = g[n]) c->selected = c->marked = 1;
}

} // namespace groups

// Every rule of groups holds in the whole project.
#define EXPECT_GROUPS_SOUND(project) EXPECT_EQ(groups::problems(project), "")
