// A DV AVI clip opened and read first by a render worker, at the lowest
// priority: the handle's decoder threads and its read-ahead thread still run
// at the program's normal priority, since the preview and the playback read
// through the same handle next (a thread keeps the priority of the thread
// that starts it, for good).
#include "dvavifile.h"
#include "iofixture.h"
#include "taskprio.h"

#include "dvwrap.h"
#include "host/klsvc_picsound.h"

#include <cstdlib>

using namespace iot;

namespace {

class DvWrapPriority : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("dvwrapprio");
  }
  std::string dir;
};

} // namespace

TEST_F(DvWrapPriority, AHandleARenderWorkerReadsFirstDecodesAndReadsAheadAtNormalPriority)
{
  const std::vector<dvavi::Frame> frames = dvavi::framesOf(dvavi::makeDv(dir + "/prio.dif", 6, dvavi::Pal, 48000));
  const std::string path = dir + "/prio.avi";
  ASSERT_TRUE(dvavi::write(path, frames, {}));
  unsetenv("TAV_READ_AHEAD"); // read ahead, as by default
  const TavTaskPriority normal = tavTaskPriority(getpid());
  Instance inst{KL_CALL_CLIP, 48000, 2};
  kldvwrap::Handle* h = nullptr;
  const TavStarted s = tavStartedAtLowPriority(
      [&] {
        Media m(path);
        h = static_cast<kldvwrap::Handle*>(kldvwrap::VideoOpen(inst, m.m));
        ASSERT_TRUE(h) << inst.error();
        for (int k = 0; k < 3; ++k) {
          KLPicture* pic = kldvwrap::VideoGetFrame(inst, h, k / 25.0);
          ASSERT_TRUE(pic) << inst.error();
          klsvc::KLPicFree(pic);
        }
        EXPECT_TRUE(h->ahead) << "frames in order are read ahead";
      },
      [&] { delete h; });
  ASSERT_EQ(s.callerPriority.policy, SCHED_BATCH) << "the reader was not lowered";
  EXPECT_FALSE(s.threads.empty());
  for (const TavTaskPriority& p : s.threads) EXPECT_EQ(p, normal);
}
