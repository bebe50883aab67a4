// The process-wide cache of made pictures: bounded with the least recently
// used going first, copies in and out, and a file's identity that changes
// whenever the file is written anew.
#include "core/klmedia.h"
#include "core/klpicture.h"
#include "core/klpicturecache.h"
#include "filetext.h"
#include "keeptimes.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

KLPicture* filled(uint8_t v)
{
  KLPicture* p = KLPicCreate(10, 10, 32);
  std::memset(p->Pixels32, v, 10 * 10 * 4);
  return p;
}

// The first byte of the picture kept under the key, -1 for none.
int kept(const std::string& key)
{
  KLPicture* p = KLPictureCacheFind(key);
  const int v = p ? p->Pixels32[0] : -1;
  KLPicDestroy(p);
  return v;
}

class PictureCache : public ::testing::Test {
protected:
  void SetUp() override { KLPictureCacheClear(); }
  void TearDown() override
  {
    KLPictureCacheSetBound(KL_PICTURE_CACHE_BYTES);
    KLPictureCacheClear();
  }
  void store(const std::string& key, uint8_t v)
  {
    KLPicture* p = filled(v);
    KLPictureCacheStore(key, p);
    KLPicDestroy(p);
  }
};

TEST_F(PictureCache, TheLeastRecentlyUsedGoesFirstOnceTheBoundIsPassed)
{
  store("a", 1);
  const size_t one = KLPictureCacheCount().bytes;
  KLPictureCacheSetBound(2 * one);
  store("b", 2);
  EXPECT_EQ(kept("a"), 1); // a is now the most recent
  store("c", 3);
  EXPECT_EQ(kept("b"), -1);
  EXPECT_EQ(kept("a"), 1);
  EXPECT_EQ(kept("c"), 3);
  // A picture stored again under its key replaces the old one in place.
  store("c", 4);
  EXPECT_EQ(kept("c"), 4);
  EXPECT_EQ(KLPictureCacheCount().pictures, 2u);
  // A picture larger than the bound is not kept, nor what it pushed out.
  KLPictureCacheSetBound(one / 2);
  EXPECT_EQ(KLPictureCacheCount().pictures, 0u);
  EXPECT_EQ(KLPictureCacheCount().bytes, 0u);
}

TEST_F(PictureCache, PicturesGoInAndComeOutAsCopies)
{
  KLPicture* p = filled(7);
  KLPictureCacheStore("k", p);
  p->Pixels32[0] = 9;
  KLPicDestroy(p);
  KLPicture* out = KLPictureCacheFind("k");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Pixels32[0], 7);
  EXPECT_EQ(out->Width, 10);
  out->Pixels32[0] = 11;
  KLPicDestroy(out);
  EXPECT_EQ(kept("k"), 7);
  // Nothing is kept under an empty key or for no picture.
  KLPicture* q = filled(1);
  KLPictureCacheStore("", q);
  KLPicDestroy(q);
  KLPictureCacheStore("none", nullptr);
  EXPECT_EQ(KLPictureCacheCount().pictures, 1u);
}

// New text of the same length under the file's name, with its size and times.
void rewrite(const std::string& file, const char* text, bool renamed)
{
  replaceKeepingSizeAndTimes(file, [&](const std::string& target) { filetext::put(target, text); }, renamed);
}

TEST_F(PictureCache, AFileWrittenAnewHasAnotherIdentity)
{
  const std::string file = tavTestHome() + "/identity.bin";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool same;
  };
  const Case cases[] = {
      {"untouched", [] {}, true},
      {"same size, a later second", [&] { filetext::put(file, "abcd"); stampFile(file, 1000001); }, false},
      {"same size, a later nanosecond", [&] { filetext::put(file, "abcd"); stampFile(file, 1000000, 1); }, false},
      {"longer, same time", [&] { filetext::put(file, "abcde"); stampFile(file, 1000000); }, false},
      {"rewritten keeping size and times", [&] { rewrite(file, "wxyz", false); }, false},
      {"a copy renamed over it keeping size and times", [&] { rewrite(file, "wxyz", true); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    filetext::put(file, "abcd");
    stampFile(file, 1000000);
    const std::string before = KLMediaFileIdentity(file.c_str());
    ASSERT_FALSE(before.empty());
    c.change();
    EXPECT_EQ(KLMediaFileIdentity(file.c_str()) == before, c.same);
  }
  // Nothing identifies a missing file or a folder.
  EXPECT_EQ(KLMediaFileIdentity((tavTestHome() + "/missing.bin").c_str()), "");
  EXPECT_EQ(KLMediaFileIdentity(tavTestHome().c_str()), "");
  EXPECT_EQ(KLMediaFileIdentity(""), "");
}

// A sequence counts by every member, its first frame by its first member;
// a file named as the sequence's stem is none of them.
TEST_F(PictureCache, ASequenceHasTheIdentitiesOfItsMembers)
{
  const std::string home = tavTestHome();
  for (const char* name : {"/seq.bin", "/seq1.bin", "/seq2.bin", "/seq3.bin"}) filetext::put(home + name, "abcd");
  KLMedia sequence{};
  KLMedia* media = &sequence;
  std::snprintf(media->path, sizeof media->path, "%s", (home + "/seq.bin").c_str());
  media->digits = 1;
  media->sqcurrent = media->sqfrom = 1;
  media->sqto = 3;
  struct Case {
    const char* name;
    std::function<void()> change;
    bool sameAll, sameFirst;
  };
  const Case cases[] = {
      {"untouched", [] {}, true, true},
      {"the stem's file rewritten", [&] { rewrite(home + "/seq.bin", "wxyz", false); }, true, true},
      {"the last member rewritten", [&] { rewrite(home + "/seq3.bin", "wxyz", false); }, false, true},
      {"the first member replaced", [&] { rewrite(home + "/seq1.bin", "wxyz", true); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string all = KLMediaIdentity(media), first = KLMediaFirstFrameIdentity(media);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(first, KLMediaFileIdentity((home + "/seq1.bin").c_str()));
    c.change();
    EXPECT_EQ(KLMediaIdentity(media) == all, c.sameAll);
    EXPECT_EQ(KLMediaFirstFrameIdentity(media) == first, c.sameFirst);
  }
  // Nothing knows a sequence longer than is checked, nor one a member of
  // which is missing.
  for (int32_t n = 4; n <= KL_PICTURE_SEQUENCE_MEMBERS + 1; ++n)
    filetext::put(home + "/seq" + std::to_string(n) + ".bin", "");
  media->sqto = KL_PICTURE_SEQUENCE_MEMBERS;
  EXPECT_FALSE(KLMediaIdentity(media).empty());
  media->sqto = KL_PICTURE_SEQUENCE_MEMBERS + 1;
  EXPECT_EQ(KLMediaIdentity(media), "");
  media->sqto = 3;
  std::remove((home + "/seq2.bin").c_str());
  EXPECT_EQ(KLMediaIdentity(media), "");
  EXPECT_FALSE(KLMediaFirstFrameIdentity(media).empty());
  // A single file counts by itself either way.
  media->digits = media->sqfrom = media->sqto = 0;
  EXPECT_EQ(KLMediaIdentity(media), KLMediaFileIdentity((home + "/seq.bin").c_str()));
  EXPECT_EQ(KLMediaFirstFrameIdentity(media), KLMediaIdentity(media));
}

} // namespace
