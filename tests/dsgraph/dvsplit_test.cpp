// The file sink with an interleaved DV branch: its DV split writer cuts the
// take into files where the recording date and time in the frames jump (a
// new scene on the tape) when scene detection is on, and only there; and
// the frames' recording date and time as the writer reads them.
#include "dvnodes.h"

#include "command.h"
#include "kldvsplitwriter.h"
#include "kvstreamfilters.h"
#include "testhome.h"

#include <QDir>
#include <QString>

using namespace dvt;

namespace {

class DvSplit : public CamcorderTest {
protected:
  // Writes the frames through a file sink as a DV branch; the files the
  // writer put in place.
  QStringList writeTake(const std::vector<std::vector<uint8_t>>& frames, bool scenes, long splitSize = 0)
  {
    makeGraph();
    const QString folder = QString::fromStdString(tavTestHome()) + "/split";
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    UpstreamNode up(graph.get(), {dvInterleaved()});
    KVFileSinkFilter sink(graph.get(), &up, 0);
    sink.setSinkFile(folder + "/scene.avi");
    sink.setSplitSize(splitSize);
    sink.setSceneSplit(scenes);
    build({&up, &sink});
    EXPECT_TRUE(sink.dvSplitSettings);
    EXPECT_EQ(sink.aviMux, nullptr);
    graph->setGraphState(2);
    for (const auto& f : frames) EXPECT_EQ(up.filter()->pin(0)->push(f), S_OK);
    graph->setGraphState(0);
    tearDown({&up, &sink});
    QStringList names;
    for (const QString& f : sink.writtenFiles()) names << QDir(folder).relativeFilePath(f);
    // Nothing else: no file left beside them.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), names);
    return names;
  }

  static int probeFrames(const QString& name)
  {
    const QString path = QString::fromStdString(tavTestHome()) + "/split/" + name;
    int status = -1;
    const std::string out = command::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                         "stream=nb_read_frames -of csv=p=0 " +
                                             command::quoted(path.toStdString()),
                                         &status);
    return status == 0 ? std::atoi(out.c_str()) : -1;
  }
};

TEST_F(DvSplit, ANewSceneOnTheTapeStartsANewFile)
{
  auto cam = addCamcorder();
  struct Second {
    int minute, second;
  };
  struct Case {
    const char* name;
    std::vector<Second> times; // one frame each
    bool scenes;
    QStringList files;
    std::vector<int> frames;
  } cases[] = {
      {"a jump forward", {{10, 0}, {10, 0}, {10, 1}, {42, 7}, {42, 7}}, true, {"scene.avi", "scene01.avi"}, {3, 2}},
      {"a jump back", {{10, 5}, {10, 5}, {9, 0}}, true, {"scene.avi", "scene01.avi"}, {2, 1}},
      {"two jumps", {{1, 0}, {5, 0}, {9, 0}}, true, {"scene.avi", "scene01.avi", "scene02.avi"}, {1, 1, 1}},
      {"the next second", {{10, 0}, {10, 1}, {10, 2}}, true, {"scene.avi"}, {3}},
      {"detection off", {{10, 0}, {42, 7}}, false, {"scene.avi"}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < c.times.size(); ++i) {
      frames.push_back(cam->frameAt(int64_t(i)));
      stampRecording(frames.back(), 2026, 12, 15, 14, c.times[i].minute, c.times[i].second);
      const auto t = DvRecordingTime(frames.back().data(), frames.back().size());
      ASSERT_TRUE(t);
    }
    EXPECT_EQ(writeTake(frames, c.scenes), c.files);
    for (int i = 0; i < c.files.size(); ++i) EXPECT_EQ(probeFrames(c.files[i]), c.frames[size_t(i)]) << i;
    graph->destroyGraph();
    graph.reset();
  }
}

TEST_F(DvSplit, FramesWithoutARecordingDateStayInOneFile)
{
  auto cam = addCamcorder();
  std::vector<std::vector<uint8_t>> frames;
  for (int64_t p = 0; p < 4; ++p) frames.push_back(cam->frameAt(p * 1000));
  EXPECT_FALSE(DvRecordingTime(frames[0].data(), frames[0].size()));
  EXPECT_EQ(writeTake(frames, true), QStringList{"scene.avi"});
  EXPECT_EQ(probeFrames("scene.avi"), 4);
}

TEST_F(DvSplit, TheRecordingTimeReadsTheDateAndTimePacks)
{
  auto cam = addCamcorder();
  std::vector<uint8_t> f = cam->frameAt(0);
  stampRecording(f, 2001, 2, 28, 23, 59, 58);
  // 2001-02-28 is day 11381 of the calendar from 1970.
  EXPECT_EQ(DvRecordingTime(f.data(), f.size()), std::optional<int64_t>(11381LL * 86400 + 23 * 3600 + 59 * 60 + 58));
  // Damaged packs (a month 13, digits beyond 9) and short frames say nothing.
  std::vector<uint8_t> bad = f;
  for (int b = 3; b <= 5; ++b)
    for (int i = 0; i < 15; ++i)
      if (uint8_t* p = bad.data() + b * 80 + 3 + i * 5; p[0] == 0x62) p[3] = 0xF3;
  EXPECT_FALSE(DvRecordingTime(bad.data(), bad.size()));
  EXPECT_FALSE(DvRecordingTime(f.data(), 400));
  EXPECT_FALSE(DvRecordingTime(nullptr, 0));
}

TEST_F(DvSplit, PieceNamesCountOnWithTwoDigits)
{
  EXPECT_EQ(DvPieceName("/x/take.avi", 0), "/x/take.avi");
  EXPECT_EQ(DvPieceName("/x/take.avi", 1), "/x/take01.avi");
  EXPECT_EQ(DvPieceName("/x/take.avi", 42), "/x/take42.avi");
  EXPECT_EQ(DvPieceName("/x/take.avi", 100), "/x/take100.avi");
  EXPECT_EQ(DvPieceName("/x.y/take", 3), "/x.y/take03");
}

} // namespace
