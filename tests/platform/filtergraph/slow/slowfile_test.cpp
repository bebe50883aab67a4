// A capture's file past 1 GB: libavformat's AVI in two RIFF parts when a
// write fails in the second.
#include "capturefixture.h"

#include <QTemporaryDir>

#include <algorithm>

using namespace capfile;

// Beyond 1 GB libavformat's file goes on in a second RIFF part: a write
// that fails there keeps the first part as it closed and the second with
// the chunks written whole, its indexes and the OpenDML counts.
TEST(CaptureFile, AFailedWriteInALaterPartOfTheAviKeepsBothParts)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string target = dir.filePath("take.avi").toStdString();
  Take t{false, 160, {}, {}, 1920, 1080}; // 8294400 bytes a picture
  capture(target, 1200000000, &t);
  EXPECT_EQ(std::count(t.events.begin(), t.events.end(), EC_ERRORABORT), 1);
  ASSERT_TRUE(t.result.kept);
  // 129 pictures fill the first part; the second holds the rest up to 1.2 GB.
  EXPECT_GT(t.result.frames, 135);
  EXPECT_LT(t.result.frames, 145);
  EXPECT_EQ(framesRead(target), t.result.frames);
  EXPECT_EQ(decodeErrors(target), "");
  const std::string b = bytesOf(target);
  EXPECT_EQ(int64_t(b.size()), t.result.bytes);
  EXPECT_EQ(b.find("AVIX"), b.rfind("AVIX"));
  EXPECT_NE(b.find("AVIX"), std::string::npos);
  EXPECT_EQ(command::run("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 " +
                         command::quoted(target)),
            std::to_string(t.result.frames) + "\n");
}
