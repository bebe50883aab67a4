// A capture past 1 GB: the type-1 file goes on in OpenDML parts, and ffprobe
// still reads every frame of it.
#include "dvframes.h"
#include "kvstreamfilters.h"

#include <QCryptographicHash>
#include <QFileInfo>

using namespace dvt;

TEST(SlowCapture, PastOneGigabyteIsReadWhole)
{
  ASSERT_EQ(material().frames.size(), size_t(kFrames));
  QTemporaryDir dir;
  const QString out = dir.path() + "/long.avi";
  constexpr int n = 7600; // 1.09 GB of 625-line frames
  {
    KVGraphBase graph(nullptr);
    graph.createGraph();
    PushNode push(&graph);
    KVSmartTeeFilter tee(&graph, &push, 0);
    KVFileSinkFilter sink(&graph, &tee, 0, &tee, 1);
    sink.setSinkFile(out);
    buildSource(&push);
    buildTee(&tee);
    buildFed(&sink);
    graph.setGraphState(2);
    for (int i = 0; i < n; ++i) ASSERT_EQ(push.source->push(material().frames[size_t(i % kFrames)]), S_OK);
    graph.setGraphState(0);
    tearFed(&sink);
    tearTee(&tee);
    tearSource(&push);
    graph.destroyGraph();
  }
  EXPECT_GT(QFileInfo(out).size(), 1024LL * 1024 * 1024);
  EXPECT_EQ(probe(out, "v:0", "nb_read_packets", "-count_packets"), std::to_string(n));
  EXPECT_EQ(probe(out, "a:0", "codec_name", ""), "pcm_s16le");
  // The last frame is the one written last.
  const std::string last = command::run("ffmpeg -v error -sseof -0.2 -i " + command::quoted(out.toStdString()) +
                                        " -map 0:v -c copy -f framemd5 - | tail -n 1");
  const auto& frame = material().frames[size_t((n - 1) % kFrames)];
  const QByteArray md5 =
      QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size())),
                               QCryptographicHash::Md5)
          .toHex();
  EXPECT_NE(last.find(md5.toStdString()), std::string::npos) << last;
}
