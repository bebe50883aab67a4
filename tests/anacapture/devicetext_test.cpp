// The device side's texts: names cut at a character boundary into the
// records' fields, and the physical connector names of the input list.
#include "kvcapturedevice.h"
#include "kvcrossbar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kv;

namespace {

// --- texts ---------------------------------------------------------------------------------

TEST(DeviceText, CutsAtCharacterBoundary)
{
  struct Case {
    std::string text;
    size_t room;
    std::string expected;
  } cases[] = {
      {"QMX 80", 16, "QMX 80"},
      {"abcdef", 4, "abc"},
      {"ab\xC3\xA9", 5, "ab\xC3\xA9"},         // fits exactly with the terminator
      {"ab\xC3\xA9", 4, "ab"},
      {"abc\xC3\xA9", 5, "abc"},                // é would be split
      {"a\xE2\x82\xAC", 3, "a"},               // € would be split after one byte
      {"a\xE2\x82\xAC" "b", 5, "a\xE2\x82\xAC"}, // the whole € fits
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> field(c.room, 'X');
    KVCopyText(field.data(), field.size(), c.text);
    EXPECT_EQ(std::string(field.data()), c.expected) << c.text << " in " << c.room;
  }
}

TEST(DeviceText, ConnectorNames)
{
  const std::pair<long, const char*> cases[] = {{1, "Video Tuner"},     {2, "Video Composite"}, {3, "Video SVideo"},
                                                 {12, "Video Decoder"},  {13, "Video Encoder"},  {4096, "Audio Tuner"},
                                                 {4105, "Audio Decoder"}, {0, "Unknown"},       {14, "Unknown"},
                                                 {4106, "Unknown"}};
  for (const auto& [type, name] : cases) EXPECT_STREQ(KVPhysicalConnectorName(type), name) << type;
}

} // namespace
