// The engine object: construction, the answers without implementation, and
// the routing of ids the engine itself answers.
#include "kvcaptureengine.h"
#include "kvengineimpl.h"

#include <gtest/gtest.h>

using namespace kv;

namespace {
void ignore(uint32_t, uint32_t, uint32_t) {}
} // namespace

TEST(CaptureEngine, FailedConstructionAnswersOneToEveryId)
{
  for (const auto& [flag, cb] : {std::pair{1, &ignore}, std::pair{0, static_cast<KVEngineCallback>(nullptr)}}) {
    HRESULT hr = 0;
    KVCaptureEngine engine(flag, nullptr, cb, &hr);
    EXPECT_EQ(hr, fg::E_INVALIDARG);
    EXPECT_EQ(engine.impl(), nullptr);
    int v = 0;
    EXPECT_EQ(engine.put_Setting(1000, &v), fg::S_FALSE);
    EXPECT_EQ(engine.get_Setting(2400, &v), fg::S_FALSE);
  }
}

TEST(CaptureEngine, CreatesGraphAndDeviceObject)
{
  HRESULT hr = -1;
  KVCaptureEngine engine(0, nullptr, &ignore, &hr);
  ASSERT_EQ(hr, fg::S_OK);
  ASSERT_NE(engine.impl(), nullptr);
  EXPECT_NE(engine.impl()->graph, nullptr);
  EXPECT_NE(engine.impl()->builder, nullptr);
  EXPECT_FALSE(engine.impl()->aviWriterAvailable);
  EXPECT_FALSE(engine.impl()->streamTeeAvailable);
  int nonzero = 7, zero = 0;
  EXPECT_EQ(engine.put_Setting(1000, &nonzero), fg::S_OK);
  EXPECT_EQ(engine.impl()->device, nullptr);
  EXPECT_EQ(engine.put_Setting(1000, nullptr), fg::E_INVALIDARG);
  EXPECT_EQ(engine.put_Setting(1000, &zero), fg::S_OK);
  EXPECT_NE(engine.impl()->device, nullptr);
  EXPECT_EQ(engine.put_Setting(1001, &zero), fg::E_INVALIDARG);
  int state = -1;
  EXPECT_EQ(engine.get_Setting(2400, &state), fg::S_OK);
  EXPECT_EQ(state, 0);
}
