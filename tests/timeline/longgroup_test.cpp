// Edits of a long group, checked against the group built from scratch as it
// should come out: a delete with the gap closed and an insert-mode move, each
// also undone (the project read back from the file written before), redone
// and reloaded. The group is long enough that the edits' searches go on from
// where they stood rather than from the first clip, with transitions at some
// seams and filters over some clips.
#include "groupfixture.h"

#include "timeline/kvcommands.h"
#include "timeline/kvinsert.h"

#include "core/klcore.h"
#include "core/klprojectfile.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace groups;

namespace {

// One lane clip of the sequence: its name, whether a filter covers it and
// whether a transition leads from it into the next clip.
struct Item {
  std::string name;
  bool filter;
  bool fade;
};

std::vector<Item> sequence(int n)
{
  std::vector<Item> items;
  for (int i = 0; i < n; ++i) items.push_back({"c" + std::to_string(i), i % 5 == 2, i % 4 == 1 && i + 1 < n});
  return items;
}

// The text of the group the sequence makes: clips of 4 s on lanes A, B, A,
// ...; a fading seam overlaps both clips by 1 s on each side under a
// transition cut in the middle. Names in `unnamed` are written as made by
// the code under test.
std::string text(const std::vector<Item>& items, const std::string& unnamed = "")
{
  auto nameOf = [&](const std::string& n) { return !unnamed.empty() && (n == unnamed || n == "f" + unnamed) ? "?" + n : n; };
  // Clips, then their filters, then the transitions that read through them.
  std::string clips = "video\n", filters, fades;
  for (size_t i = 0; i < items.size(); ++i) {
    const double seamIn = 4.0 * double(i), seamOut = seamIn + 4;
    const bool fadeIn = i > 0 && items[i - 1].fade;
    const double s = fadeIn ? seamIn - 1 : seamIn, e = items[i].fade ? seamOut + 1 : seamOut;
    const char* lane = i % 2 ? "B" : "A";
    char line[200];
    std::snprintf(line, sizeof line, "clip %s V1 %s %g %g\n", nameOf(items[i].name).c_str(), lane, s, e);
    clips += line;
    if (items[i].filter) {
      std::snprintf(line, sizeof line, "filter %s V1 %s %g %g\n", nameOf("f" + items[i].name).c_str(), lane, s, e);
      filters += line;
    }
    if (items[i].fade) {
      std::snprintf(line, sizeof line, "trans t%s V1 %g %g %g %s %s\n", items[i].name.c_str(), seamOut - 1,
                    seamOut + 1, seamOut, lane, i % 2 ? "A" : "B");
      fades += line;
    }
  }
  return clips + filters + fades;
}

// Copies carry no names: "?name" stands for "?" in the picture.
std::string unnamedAsMade(std::string picture)
{
  for (size_t at; (at = picture.find('?')) != std::string::npos && at + 1 < picture.size() && picture[at + 1] != ' ';) {
    size_t end = picture.find(' ', at);
    picture.erase(at + 1, end - at - 1);
    picture.replace(at, 1, "\x01");
  }
  for (char& c : picture)
    if (c == '\x01') c = '?';
  return picture;
}

std::string fileBytes(KLProject* p)
{
  FILE* f = std::tmpfile();
  EXPECT_TRUE(f);
  if (!f) return {};
  EXPECT_TRUE(KLProjectFileWrite(f, &p, 1));
  std::string out;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) out += char(c);
  std::fclose(f);
  return out;
}

KLProject* readBytes(const std::string& bytes)
{
  FILE* f = std::tmpfile();
  EXPECT_TRUE(f);
  if (!f) return nullptr;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  std::vector<KLProject*> read;
  EXPECT_EQ(KLProjectFileRead(f, &read), 1);
  std::fclose(f);
  EXPECT_EQ(read.size(), 1u);
  return read.empty() ? nullptr : read[0];
}

// The lane clip of the group starting at t, selected.
void selectAt(KLProject* p, double t)
{
  for (KLTrack* tr = p->tracks; tr; tr = tr->next)
    if (tr->kind == KL_TRACK_ORDINARY)
      for (KLClip* c = tr->clips; c; c = c->next)
        if (c->start == t) c->selected = c->marked = 1;
}

struct Edit {
  const char* what;
  int clip;       // the clip selected
  int moveBy;     // clips to move it by; 0: delete it, closing the gap
};

int apply(KLProject* p, const Edit& e)
{
  KLLocker lock;
  return e.moveBy ? KVProjectMoveInsert(p, 0, 4.0 * e.moveBy) : KVProjectDeleteClips(p, true);
}

class LongGroup : public GroupTest {};

TEST_F(LongGroup, EditsMatchTheGroupBuiltAfresh)
{
  constexpr int n = 60;
  const Edit edits[] = {
      // The clips edited have no transition at either edge.
      {"delete a clip in the middle", 32, 0},
      {"delete the first clip", 0, 0},
      {"delete a clip with a filter", 27, 0},
      {"delete the last clip", n - 1, 0},
      {"move a clip to the right", 20, 7},
      {"move a clip with a filter to the right", 12, 11},
      {"move a clip to the left", 48, -16},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    const std::vector<Item> before = sequence(n);
    std::vector<Item> after = before;
    const Item moved = after[size_t(e.clip)];
    after.erase(after.begin() + e.clip);
    if (e.moveBy) after.insert(after.begin() + e.clip + e.moveBy - (e.moveBy > 0 ? 1 : 0), moved);

    GroupFixture g;
    g.build(text(before).c_str());
    KLProject* p = g.project();
    ASSERT_EQ(problems(p), "");
    const std::string original = fileBytes(p);
    // A delete counts the clip's filter too.
    const int applied = e.moveBy ? 1 : 1 + int(moved.filter);
    selectAt(p, 4.0 * e.clip);
    ASSERT_EQ(apply(p, e), applied);
    GroupFixture fresh;
    fresh.build(text(after, e.moveBy ? moved.name : "").c_str());
    const std::string expected = e.moveBy ? unnamedAsMade(fresh.picture("V1")) : fresh.picture("V1");
    EXPECT_EQ(g.picture("V1"), expected);
    EXPECT_GROUPS_SOUND(p);
    const std::string edited = fileBytes(p);

    // Undo: the file written before; redo: the same edit on what was read.
    KLProject* undone = readBytes(original);
    ASSERT_TRUE(undone);
    EXPECT_EQ(fileBytes(undone), original);
    selectAt(undone, 4.0 * e.clip);
    ASSERT_EQ(apply(undone, e), applied);
    EXPECT_EQ(fileBytes(undone), edited);
    EXPECT_GROUPS_SOUND(undone);

    // Reload: what was written reads back to the same file.
    KLProject* reloaded = readBytes(edited);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(fileBytes(reloaded), edited);
    tavFreeAllProjects();
  }
}

} // namespace
