// The AVI Mux taking an encoder filter's MPEG elementary streams: which
// Stream types each container takes, and a stream cut anywhere stored one
// chunk per frame, its size and rate read from the stream's own headers.
#include "command.h"
#include "pictpress.h"
#include "testhome.h"
#include "tonepress.h"

#include "klexportgraph.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace enctest;

namespace {

// Sets the major type and subtype and leaves the rest at its defaults, so the type carries no
// picture size, frame rate or sample rate for the mux to use.
MediaType streamType(const Guid& subtype)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = subtype;
  return mt;
}

// A file that cannot be opened gives an empty vector, which callers have to check for.
std::vector<uint8_t> readAll(const std::string& file)
{
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(AviMuxStream, EachContainerTakesTheMpegStreamsItCanHold)
{
  const std::string dir = tavTestHome() + "/avistream" + tavRunTag();
  std::filesystem::create_directories(dir);
  struct Case {
    Guid subtype;
    bool avi, wave;
  };
  // Video goes into AVI alone, while MPEG audio fits both containers. A whole AVI stream and a
  // stream without a subtype are refused by both.
  const Case cases[] = {
      {MEDIASUBTYPE_MPEG1Video, true, false}, {MEDIASUBTYPE_MPEG2_VIDEO, true, false},
      {MEDIASUBTYPE_MPEG1Audio, true, true},  {MEDIASUBTYPE_MPEG2_AUDIO, true, true},
      {MEDIASUBTYPE_Avi, false, false},       {GUID_NULL, false, false},
  };
  FilterPtr avi = CreateAviMux(dir + "/a.avi"), wave = CreateWaveMux(dir + "/a.wav");
  for (const Case& c : cases) {
    // Refusal is S_FALSE, which is not a failure code, so the exact value is compared. The pins
    // are asked without being connected.
    EXPECT_EQ(avi->GetPin(0)->QueryAccept(streamType(c.subtype)), c.avi ? S_OK : S_FALSE) << GuidText(c.subtype);
    EXPECT_EQ(wave->GetPin(0)->QueryAccept(streamType(c.subtype)), c.wave ? S_OK : S_FALSE) << GuidText(c.subtype);
  }
}

TEST(AviMuxStream, AStreamCutAnywhereIsStoredOneChunkPerFrame)
{
  const std::string dir = tavTestHome() + "/avistream" + tavRunTag();
  std::filesystem::create_directories(dir);
  // Elementary streams made by ffmpeg: 12 pictures of MPEG-2 at 30000/1001
  // fps with B frames, and MPEG-1 Layer II sound at 32000 Hz, mono.
  int status = -1;
  command::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=30000/1001 -frames:v 12 -c:v mpeg2video "
               "-bf 2 -g 6 -f mpeg2video " + command::quoted(dir + "/v.m2v") +
                   " -f lavfi -i sine=frequency=500:sample_rate=32000 -t 0.5 -ac 1 -c:a mp2 -f mp2 " +
                   command::quoted(dir + "/a.mp2"),
               &status);
  ASSERT_EQ(status, 0);
  const std::vector<uint8_t> video = readAll(dir + "/v.m2v"), sound = readAll(dir + "/a.mp2");
  // Empty input would make the feeding loops below do nothing, so it stops the test here.
  ASSERT_FALSE(video.empty() || sound.empty());

  const std::string file = dir + "/out.avi";
  {
    // The graph and its filters live in this block, so the test has let go of them before ffprobe
    // opens the file.
    FilterGraph graph;
    auto vsrc = std::make_shared<PushSource>(streamType(MEDIASUBTYPE_MPEG2_VIDEO));
    auto asrc = std::make_shared<PushSource>(streamType(MEDIASUBTYPE_MPEG1Audio));
    FilterPtr mux = CreateAviMux(file);
    graph.AddFilter(vsrc, "video");
    graph.AddFilter(asrc, "sound");
    graph.AddFilter(mux, "AVI Mux");
    ASSERT_EQ(graph.ConnectDirect(vsrc->pin(), mux->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph.ConnectDirect(asrc->pin(), mux->GetPin(1), nullptr), S_OK);
    ASSERT_EQ(graph.Run(), S_OK);
    // Pieces of odd sizes stamped with byte positions, as the encoder filters do.
    auto feed = [](PushSource& s, const std::vector<uint8_t>& bytes, size_t piece) {
      // With pieces of 7 the stamps run 0 to 7, 7 to 14 and so on, and the last piece may be
      // shorter. Since 7 and 13 ignore the frame boundaries, headers and start codes can be split
      // between two samples.
      for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        ASSERT_EQ(s.push(bytes.data() + at, n, int64_t(at), int64_t(at + n)), S_OK);
      }
    };
    // All the sound arrives before the first byte of video, and neither stream is ended until both
    // are fed. The mux thus cannot count on the two arriving in step.
    feed(*asrc, sound, 7);
    feed(*vsrc, video, 13);
    vsrc->endOfStream();
    asrc->endOfStream();
    graph.Stop();
    // 2 is the state after a finished file; the test of a stream without a frame gets -1 at this
    // point.
    EXPECT_EQ(AviMuxState(mux.get()), 2);
  }
  auto probe = [&](const std::string& select, const std::string& entries) {
    // ffprobe ends its csv output with a newline and can leave a comma after the last field. Both
    // are trimmed so that the answers compare exactly.
    std::string s = command::run("ffprobe -v error -count_frames -count_packets " + select + " -show_entries " +
                                 entries + " -of csv=p=0 " + command::quoted(file));
    while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
    return s;
  };
  // The last two numbers are decoded frames and stored packets. Both being 12 shows one chunk per
  // picture: a split picture would raise the packet count, and two joined in one chunk would lower
  // it.
  EXPECT_EQ(probe("-select_streams v", "stream=codec_name,width,height,r_frame_rate,nb_read_frames,nb_read_packets"),
            "mpeg2video,176,144,30000/1001,12,12");
  EXPECT_EQ(probe("-select_streams a", "stream=codec_name,sample_rate,channels"), "mp2,32000,1");
  // Decodes the whole file and throws the result away. With errors sent to standard output, an
  // empty answer means that ffmpeg had nothing to report.
  EXPECT_EQ(command::run("ffmpeg -v error -i " + command::quoted(file) + " -f null - 2>&1"), "");
}

TEST(AviMuxStream, AStreamThatEndsWithoutAFrameMakesNoFile)
{
  const std::string dir = tavTestHome() + "/avistream" + tavRunTag();
  std::filesystem::create_directories(dir);
  FilterGraph graph;
  auto src = std::make_shared<PushSource>(streamType(MEDIASUBTYPE_MPEG1Video));
  FilterPtr mux = CreateAviMux(dir + "/none.avi");
  graph.AddFilter(src, "video");
  graph.AddFilter(mux, "AVI Mux");
  ASSERT_EQ(graph.ConnectDirect(src->pin(), mux->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(graph.Run(), S_OK);
  // An MPEG start code begins with the bytes 0, 0, 1. There is no zero here, so no frame can be
  // found.
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  src->push(junk, sizeof junk, 0, 8);
  src->endOfStream();
  graph.Stop();
  EXPECT_EQ(AviMuxState(mux.get()), -1) << "a failure, never a file that looks finished";
}

} // namespace
