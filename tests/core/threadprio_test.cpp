// The render workers' and the icon builder's lowering of their own threads.
#include "core/klthreadprio.h"
#include "taskprio.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

// Lowering never raises: a thread of normal priority goes to the batch class
// at nice 19, one under SCHED_IDLE stays there.
TEST(LowPriority, LoweringNeverRaises)
{
  const struct {
    const char* name;
    int from;
    TavTaskPriority expected;
  } cases[] = {
      {"normal", SCHED_OTHER, {SCHED_BATCH, 19}},
      {"idle", SCHED_IDLE, {SCHED_IDLE, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TavTaskPriority got;
    std::thread([&] {
      sched_param param{};
      ASSERT_EQ(pthread_setschedparam(pthread_self(), c.from, &param), 0);
      KLThreadLowPriority();
      got = tavTaskPriority(gettid());
    }).join();
    EXPECT_EQ(got, c.expected) << tavDescribe(got);
  }
}

} // namespace
