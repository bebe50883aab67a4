// A clip's proxy in renders: a preview render that may read proxies shows
// the proxy's picture (made here unlike the clip, so that its picture tells
// which file was read), a render of the export's kind shows the clip's own,
// and a proxy that cannot be read leaves the preview on the clip's own.
#include "renderfixture.h"
#include "scriptclip.h"

#include "core/klproxy.h"
#include "klmediareader.h"
#include "tests/support/command.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

constexpr int kW = 320, kH = 180;
constexpr double kTime = 0.52; // frame 13 of 25 a second

// The picture at t of a file as our reader gives it, in the host's row
// order (bottom row first), at w x h.
std::vector<uint8_t> picture(const std::string& file, double t, int w, int h)
{
  std::vector<uint8_t> px(size_t(w) * h * 4);
  klmedia::VideoReader r;
  std::string error;
  EXPECT_TRUE(r.open(file, &error)) << error;
  EXPECT_TRUE(r.seek(t, &error)) << error;
  EXPECT_TRUE(r.convert({px.data() + size_t(h - 1) * w * 4, -ptrdiff_t(w) * 4, w, h}));
  return px;
}

// Over the colour channels; 99 for equal pictures.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - b[i];
    sum += d * d;
    ++n;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / sum);
}

class ProxyRenders : public EndToEnd {
protected:
  void SetUp() override
  {
    EndToEnd::SetUp();
    cache = tavTestHome() + "/proxyrender-cache" + tavRunTag();
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  }
  void TearDown() override
  {
    for (KLClip* c : made) KLHostClipForget(c);
    KLProxyClear();
    unsetenv("XDG_CACHE_HOME");
    EndToEnd::TearDown();
  }
  std::string makeClip(const std::string& name)
  {
    const std::string f = tavTestHome() + "/" + name;
    int status = -1;
    command::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 2 -c:v libx264 -preset ultrafast "
                 "-pix_fmt yuv420p " +
                     command::quoted(f),
                 &status);
    EXPECT_EQ(status, 0);
    return f;
  }
  // A timeline of the one clip over its two seconds.
  KLTrack* timelineOf(const std::string& file)
  {
    KLProject* p = newTimeline(1);
    KLClip* c = clipByFile(file);
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    made.push_back(c);
    KLLocker lock;
    EXPECT_EQ(KLTrackPlaceClip(c, track(p, 0), 0, 2), 1);
    return p->tracks;
  }
  std::vector<uint8_t> renderAt(KLTrack* t, int proxies)
  {
    std::vector<uint8_t> px(size_t(kW) * kH * 4, 0xA5);
    KLInstance ctx;
    KLInstanceInit(&ctx);
    ctx.Output = px.data();
    ctx.PreviewProxies = proxies;
    EXPECT_EQ(RenderVideo(&ctx, t, kTime, kW, kH, 1.0, 32, 25), 1)
        << (ctx.Context->ErrorText ? ctx.Context->ErrorText : "");
    KLInstanceRelease(&ctx);
    return px;
  }
  std::string cache;
  std::vector<KLClip*> made;
};

bool makeProxy(const std::string& clip)
{
  std::atomic<bool> cancel{false};
  std::string error;
  const bool ok = KLProxyMake(clip, cancel, {}, &error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

TEST_F(ProxyRenders, PreviewReadsTheProxyAndTheExportTheClip)
{
  const std::string clip = makeClip("proxied.mp4");
  KLTrack* t = timelineOf(clip);
  ASSERT_TRUE(t);
  ASSERT_TRUE(makeProxy(clip));
  // The proxy made a negative of the clip, with the same times.
  const std::string proxy = KLProxyReady(clip);
  ASSERT_FALSE(proxy.empty());
  const std::string negative = proxy + ".neg.mp4";
  int status = -1;
  command::run("ffmpeg -v error -y -i " + command::quoted(proxy) +
                   " -vf negate -c:v libx264 -preset ultrafast -g 1 -pix_fmt yuv420p " + command::quoted(negative),
               &status);
  ASSERT_EQ(status, 0);
  fs::rename(negative, proxy);

  const std::vector<uint8_t> own = picture(clip, kTime, kW, kH), fromProxy = picture(proxy, kTime, kW, kH);
  ASSERT_LT(psnr(own, fromProxy), 20);
  const std::vector<uint8_t> preview = renderAt(t, 1), exported = renderAt(t, 0);
  EXPECT_GE(psnr(preview, fromProxy), 40);
  EXPECT_LT(psnr(preview, own), 20);
  // The export scales the clip's full picture down with the host's scaler.
  EXPECT_GE(psnr(exported, own), 25);
  EXPECT_LT(psnr(exported, fromProxy), 20);

  // Turned off for the clip, the preview reads the clip again.
  KLProxySetUse(clip, false);
  EXPECT_EQ(renderAt(t, 1), exported);
  KLProxySetUse(clip, true);
  EXPECT_GE(psnr(renderAt(t, 1), fromProxy), 40);
}

TEST_F(ProxyRenders, ProxyThatCannotBeReadLeavesThePreviewOnTheClip)
{
  const std::string clip = makeClip("cutoff.mp4");
  KLTrack* t = timelineOf(clip);
  ASSERT_TRUE(t);
  const std::vector<uint8_t> own = renderAt(t, 0);
  // None made yet.
  EXPECT_EQ(renderAt(t, 1), own);
  // One cut off after its first bytes.
  ASSERT_TRUE(makeProxy(clip));
  const std::string proxy = KLProxyReady(clip);
  ASSERT_FALSE(proxy.empty());
  fs::resize_file(proxy, 600);
  EXPECT_EQ(renderAt(t, 1), own);
}

} // namespace
