// Proxies of clips: made from a file ffmpeg writes and read back by ffprobe
// (every picture a key picture, the smaller size, the same pictures at the
// same times), found again by the file's identity and made anew once the
// file changed, cleared without touching files of others, and built in the
// background with progress.
#include "core/klproxy.h"
#include "testhome.h"
#include "tests/support/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test a cache of its own.
class Proxies : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The run tag and the test's name keep one test's proxies out of another's folder, which the
    // exact file counts below depend on.
    cache = tavTestHome() + "/proxycache" + tavRunTag() + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Leftovers of an earlier run under the same name would upset those counts, so the folder goes
    // before the environment points at it.
    fs::remove_all(cache);
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    // Unlike the cache, this folder is shared by the tests and not emptied. A clip name used again
    // is overwritten, so each test picks names of its own.
    src = tavTestHome() + "/proxysources";
    fs::create_directories(src);
  }
  void TearDown() override
  {
    // Clearing comes while XDG_CACHE_HOME still names the test's cache; after the unset it could
    // reach the user's real one.
    KLProxyClear();
    unsetenv("XDG_CACHE_HOME");
  }
  // Two seconds of a moving pattern; `filter` picks frames to make the rate
  // vary.
  std::string makeClip(const std::string& name, const std::string& size, const std::string& filter = {},
                       const std::string& codec = "libx264 -preset ultrafast")
  {
    const std::string f = src + "/" + name;
    int status = -1;
    // Two seconds at 25 pictures a second make 50 pictures. A key picture is due only every 12 or
    // so, so a proxy of nothing but key pictures can't be a plain copy of the stream. With a
    // filter, `-vsync vfr` keeps the gaps it leaves instead of filling them with repeated
    // pictures.
    command::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -t 2 " +
                     (filter.empty() ? std::string() : "-vf \"" + filter + "\" -vsync vfr ") + "-c:v " + codec +
                     " -g 12 -pix_fmt yuv420p " + command::quoted(f),
                 &status);
    // EXPECT, since ASSERT can't be used in a function that returns a value; the test goes on with
    // a path that may hold no clip.
    EXPECT_EQ(status, 0);
    return f;
  }
  std::vector<std::string> cacheFiles() const
  {
    std::vector<std::string> names;
    std::error_code ec;
    // With `ec` a missing folder gives an empty list instead of an exception, so this also works
    // before anything was built.
    for (const auto& e : fs::directory_iterator(KLProxyFolder(), ec)) names.push_back(e.path().filename().string());
    return names;
  }
  std::string cache, src;
};

bool make(const std::string& source, std::string* error = nullptr)
{
  // Never set, so the build runs to its end in the calling thread, past the background builder and
  // without a progress callback.
  std::atomic<bool> cancel{false};
  std::string why;
  const bool ok = KLProxyMake(source, cancel, {}, &why);
  if (error) *error = why;
  return ok;
}

// Each picture's stamp and whether it is a key picture, as ffprobe reads them.
struct Picture {
  double time;
  bool key;
};
std::vector<Picture> pictures(const std::string& file)
{
  std::vector<Picture> out;
  // The parsing below relies on ffprobe printing the key flag before the time, whatever order they
  // are asked for: "1,0.080000" is a key picture at 0.08 s. A line without both numbers is
  // skipped.
  std::istringstream in(command::run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time,key_frame -of csv=p=0 " +
                                     command::quoted(file)));
  for (std::string line; std::getline(in, line);) {
    int key = 0;
    double t = 0;
    if (std::sscanf(line.c_str(), "%d,%lf", &key, &t) == 2) out.push_back({t, key == 1});
  }
  return out;
}

std::string probe(const std::string& entries, const std::string& file)
{
  std::string s = command::run("ffprobe -v error -select_streams v:0 -show_entries " + entries + " -of csv=p=0 " +
                               command::quoted(file));
  while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
  return s;
}

TEST(ProxyRule, PicksLargeOrSlowClipsAndHalvesOrQuarters)
{
  // `pw` and `ph` are checked for clips the rule leaves alone too, as the size doesn't depend on
  // being picked. Sizes round down to even numbers: 1918x1078 halves to 959x539 and becomes
  // 958x538. 3840x2160 is quartered to 960x540, and 2x2 stays 2x2 rather than falling to nothing.
  struct Case {
    int w, h;
    const char* codec;
    bool picked;
    int pw, ph;
  } cases[] = {
      {1280, 720, "h264", false, 640, 360},   {1920, 1080, "h264", true, 960, 540},
      {1440, 1080, "h264", true, 720, 540},   {1280, 720, "hevc", true, 640, 360},
      {720, 576, "prores", true, 360, 288},   {3840, 2160, "h264", true, 960, 540},
      {4096, 2160, "h264", true, 1024, 540},  {1918, 1078, "h264", false, 958, 538},
      {1922, 1081, "h264", true, 960, 540},   {2, 2, "h264", false, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KLProxyPicks(c.w, c.h, c.codec), c.picked) << c.w << "x" << c.h << " " << c.codec;
    int pw = 0, ph = 0;
    KLProxySize(c.w, c.h, &pw, &ph);
    EXPECT_EQ(pw, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(ph, c.ph) << c.w << "x" << c.h;
  }
}

TEST_F(Proxies, MadeAllKeyPicturesAtHalfSizeWithTheSourcesTimes)
{
  // Constant and varying rates: a varying one keeps its own stamps.
  for (const std::string& filter : {std::string(), std::string("select='not(eq(mod(n\\,3)\\,1))'")}) {
    SCOPED_TRACE(filter.empty() ? "constant rate" : "varying rate");
    // The filter drops pictures 1, 4, 7 and so on, leaving 0, 2, 3, 5 at 0, 0.08, 0.12 and 0.20 s:
    // steps of 80 and 40 ms in turn.
    const std::string clip = makeClip(filter.empty() ? "cfr.mp4" : "vfr.mp4", "320x240", filter);
    std::string error;
    ASSERT_TRUE(make(clip, &error)) << error;
    const std::string proxy = KLProxyReady(clip);
    ASSERT_FALSE(proxy.empty());
    EXPECT_EQ(proxy, KLProxyPath(clip));
    EXPECT_EQ(proxy.rfind(KLProxyFolder() + "/", 0), 0u);
    EXPECT_EQ(probe("stream=codec_name,width,height", proxy), "h264,160,120");
    const std::vector<Picture> original = pictures(clip), made = pictures(proxy);
    ASSERT_FALSE(original.empty());
    ASSERT_EQ(made.size(), original.size());
    for (size_t i = 0; i < made.size(); ++i) {
      EXPECT_TRUE(made[i].key) << i;
      // Times count from each file's first picture, so a different start offset doesn't matter. 2
      // ms allows for rounding of stamps and is far below the 40 ms between pictures.
      EXPECT_NEAR(made[i].time - made[0].time, original[i].time - original[0].time, 0.002) << i;
    }
    // Only the finished file is left: no temporary beside it.
    EXPECT_EQ(cacheFiles().size(), filter.empty() ? 1u : 2u);
  }
}

TEST_F(Proxies, ChangedSourceIsNotReadAndItsProxyIsMadeAnew)
{
  const std::string clip = makeClip("changing.mp4", "320x240");
  ASSERT_TRUE(make(clip));
  const std::string first = KLProxyReady(clip);
  ASSERT_FALSE(first.empty());
  // The same bytes written again: another identity.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string copy = clip + ".copy";
  fs::copy_file(clip, copy);
  // Renaming over the clip puts a different file with equal bytes under the same path, so neither
  // path nor content alone can pass for the identity.
  fs::rename(copy, clip);
  EXPECT_TRUE(KLProxyReady(clip).empty());
  EXPECT_NE(KLProxyPath(clip), first);
  ASSERT_TRUE(make(clip));
  const std::string second = KLProxyReady(clip);
  EXPECT_EQ(second, KLProxyPath(clip));
  // Making the new proxy must not leave the outdated one behind, or each change of a clip would
  // grow the cache.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(cacheFiles().size(), 1u);
}

TEST_F(Proxies, ClearRemovesOursOnly)
{
  const std::string clip = makeClip("cleared.mp4", "320x240");
  ASSERT_TRUE(make(clip));
  const std::string folder = KLProxyFolder();
  // A file of another program, and one that only looks like ours.
  for (const char* name : {"notes.txt", "0123456789abcdef-0123456789abcdef.mov", "0123456789abcdef.mp4"})
    std::ofstream(folder + "/" + name) << "kept";
  // Counts the proxy alone. The decoys come close to its name: one has the wrong ending, the other
  // a single group of digits.
  EXPECT_EQ(KLProxyClear(), 1);
  EXPECT_TRUE(KLProxyReady(clip).empty());
  EXPECT_EQ(cacheFiles().size(), 3u);
}

TEST_F(Proxies, CancelledOrUnreadableLeavesNothing)
{
  const std::string clip = makeClip("cancelled.mp4", "320x240");
  std::atomic<bool> cancel{true};
  // Filled beforehand, so the empty string below shows that cancelling resets the reason; that
  // tells it from a failure, which gives one.
  std::string error = "x";
  EXPECT_FALSE(KLProxyMake(clip, cancel, {}, &error));
  EXPECT_EQ(error, "");
  const std::string junk = src + "/junk.mp4";
  std::ofstream(junk) << "not a film";
  EXPECT_FALSE(make(junk, &error));
  EXPECT_NE(error, "");
  EXPECT_FALSE(make(src + "/missing.mp4", &error));
  EXPECT_NE(error, "");
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(Proxies, TurnedOffIsNotRead)
{
  const std::string clip = makeClip("chosen.mp4", "320x240");
  ASSERT_TRUE(make(clip));
  KLProxySetUse(clip, false);
  EXPECT_TRUE(KLProxyReady(clip).empty());
  // The rule would pick 1920x1080, so the refusal comes from the choice made for this clip.
  EXPECT_FALSE(KLProxyWanted(clip, 1920, 1080, "h264"));
  KLProxySetUse(clip, true);
  // Ready again without another build: turning a proxy off hides it but keeps its file.
  EXPECT_FALSE(KLProxyReady(clip).empty());
  EXPECT_TRUE(KLProxyWanted(clip, 320, 240, "h264"));
}

// The states a request reaches, a minute at most.
KLProxyStatus settled(const std::string& clip)
{
  // After a minute the last state seen is returned, still Waiting or Building, and the caller's
  // comparison fails instead of hanging.
  KLProxyStatus st;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do {
    st = KLProxyStatusOf(clip);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while ((st.state == KLProxyState::Waiting || st.state == KLProxyState::Building) &&
           std::chrono::steady_clock::now() < until);
  return st;
}

TEST_F(Proxies, RequestByTheRuleLooksAtSizeAndCodec)
{
  struct Case {
    const char* name;
    const char* codec;
    KLProxyState state;
  } cases[] = {
      {"small.mp4", "libx264 -preset ultrafast", KLProxyState::NotPicked},
      {"small-hevc.mp4", "libx265 -preset ultrafast -x265-params log-level=error", KLProxyState::Ready},
  };
  for (const Case& c : cases) {
    const std::string clip = makeClip(c.name, "320x240", {}, c.codec);
    // `true` leaves the decision to the rule. Both clips are 320x240, so only the codec can make
    // the outcomes differ.
    KLProxyRequest(clip, true);
    EXPECT_EQ(settled(clip).state, c.state) << c.name;
    EXPECT_EQ(KLProxyReady(clip).empty(), c.state != KLProxyState::Ready) << c.name;
  }
}

TEST_F(Proxies, BuilderMakesRequestedProxiesWithProgress)
{
  const std::string clip = makeClip("background.mp4", "640x360");
  // Without the second argument the clip is built even though it is small h264.
  KLProxyRequest(clip);
  std::vector<int> seen;
  KLProxyStatus st;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do {
    st = KLProxyStatusOf(clip);
    // Notes a percentage only when it changes. A quick build may slip between two polls, so `seen`
    // can stay empty and the order check below then has nothing to compare.
    if (st.state == KLProxyState::Building && (seen.empty() || seen.back() != st.percent)) seen.push_back(st.percent);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while ((st.state == KLProxyState::Waiting || st.state == KLProxyState::Building) &&
           std::chrono::steady_clock::now() < until);
  ASSERT_EQ(st.state, KLProxyState::Ready) << st.error;
  EXPECT_EQ(st.percent, 100);
  EXPECT_FALSE(KLProxyReady(clip).empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  // A file no reader takes fails with its reason, and is not tried again
  // until it changes.
  const std::string junk = src + "/junk2.mp4";
  std::ofstream(junk) << "not a film";
  KLProxyRequest(junk);
  st = settled(junk);
  EXPECT_EQ(st.state, KLProxyState::Failed);
  EXPECT_NE(st.error, "");
  KLProxyRequest(junk);
  // Read at once, without `settled`: a request queued anew would show as Waiting or Building here.
  EXPECT_EQ(KLProxyStatusOf(junk).state, KLProxyState::Failed);
}

} // namespace
