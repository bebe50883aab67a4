// The process-wide cache of made pictures: bounded with the least recently
// used going first, copies in and out, and a file's identity that changes
// whenever the file is written anew.
#include "core/klpicture.h"
#include "core/klpicturecache.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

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

TEST_F(PictureCache, AFileWrittenAnewHasAnotherIdentity)
{
  const std::string file = tavTestHome() + "/identity.bin";
  auto write = [&](const char* text) {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs(text, f);
    std::fclose(f);
  };
  // Sets the file's modification time, seconds and nanoseconds.
  auto stamp = [&](long sec, long nsec) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  write("abcd");
  stamp(1000000, 0);
  const std::string first = KLMediaFileIdentity(file.c_str());
  ASSERT_FALSE(first.empty());
  struct Case {
    const char* name;
    std::function<void()> change;
    bool same;
  };
  const Case cases[] = {
      {"untouched", [] {}, true},
      {"same size, a later second", [&] { write("abcd"); stamp(1000001, 0); }, false},
      {"same size, a later nanosecond", [&] { write("abcd"); stamp(1000000, 1); }, false},
      {"longer, same time", [&] { write("abcde"); stamp(1000000, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(KLMediaFileIdentity(file.c_str()) == first, c.same);
    write("abcd");
    stamp(1000000, 0);
  }
  // Nothing identifies a missing file or a folder.
  EXPECT_EQ(KLMediaFileIdentity((tavTestHome() + "/missing.bin").c_str()), "");
  EXPECT_EQ(KLMediaFileIdentity(tavTestHome().c_str()), "");
  EXPECT_EQ(KLMediaFileIdentity(""), "");
}

} // namespace
