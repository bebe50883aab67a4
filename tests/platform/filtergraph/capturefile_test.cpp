// A capture's file when writing it fails part-way: the AVI multiplexer as
// the capture code makes it, writing into the "File Writer" under a file
// size limit (a full disk or a FAT volume stands behind it in use), and
// the streams' time when one stream's first sample is older than the first
// that reached the multiplexer.
#include "capturefixture.h"
#include "internal.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace capfile;


// The take: 2 MB allowed, 40 DV frames recorded. Every frame whole
// on the disk is kept, the graph hears of the failure, and the file is a
// closed AVI. Where nothing
// whole was written, an older file of the name stays as it was.
TEST(CaptureFile, AFailedWriteKeepsTheFramesWrittenBeforeIt)
{
  struct Case {
    const char* what;
    bool dv;
    rlim_t limit;
    int frames;
    int64_t kept; // frames; for libavformat's file at least that many
  } cases[] = {
      // 13 frames are whole under 2 MB; the indexes go over what the 14th left.
      {"type-1 DV", true, 2000000, 40, 13},
      // 24 pictures and their sound are whole under 400 KB, one of them
      // perhaps over the bytes the index needs.
      {"AVI of pictures and sound", false, 400000, 60, 23},
      {"type-1 DV, not one frame whole", true, 100000, 5, 0},
      {"AVI, not even its header whole", false, 4000, 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string target = dir.filePath("take.avi").toStdString();
    {
      std::ofstream older(target, std::ios::binary);
      older << "an older take";
    }
    Take t{c.dv, c.frames, {}, {}, 64, 48};
    capture(target, c.limit, &t);
    EXPECT_EQ(std::count(t.events.begin(), t.events.end(), EC_ERRORABORT), 1);
    EXPECT_TRUE(t.result.writeFailed);
    if (c.kept == 0) {
      EXPECT_FALSE(t.result.kept);
      EXPECT_TRUE(bytesOf(target) == "an older take");
    } else {
      ASSERT_TRUE(t.result.kept);
      if (c.dv) {
        EXPECT_EQ(t.result.frames, c.kept);
      } else {
        EXPECT_GE(t.result.frames, c.kept);
      }
      // Closed within the bytes the file held.
      EXPECT_LE(t.result.bytes, int64_t(c.limit));
      EXPECT_EQ(framesRead(target), t.result.frames);
      EXPECT_EQ(decodeErrors(target), "");
      expectClosedAvi(target);
      EXPECT_EQ(int64_t(bytesOf(target).size()), t.result.bytes);
    }
    // Nothing of the take is left beside the target.
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    EXPECT_EQ(left, c.dv ? QStringList({"src.dif", "take.avi"}) : QStringList({"take.avi"}));
  }
}

// A stream whose first sample is older than the first sample that reached
// the multiplexer keeps its own pace: pictures from 0.4 s before the sound's
// first, with one missing, stay 80 ms apart, and the later ones follow at
// their times, not packed onto the file's start.
TEST(CaptureFile, AStreamOlderThanTheFirstSampleKeepsItsTimes)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string target = dir.filePath("take.avi").toStdString();
  AviCapture c(target, false);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.g.Run(), S_OK);
  c.tone(); // 0 to 40 ms: the file's start
  int i = 0;
  for (int64_t ms : {-400, -320, -280, 0, 40}) c.frame(i++, ms);
  c.tone();
  c.g.Stop();
  ASSERT_TRUE(c.result().kept);
  const std::string times = command::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size "
                                         "-of csv=p=0 " + command::quoted(target));
  std::vector<std::string> kept;
  for (size_t at = 0; at < times.size();) {
    const size_t nl = times.find('\n', at);
    const std::string line = times.substr(at, nl - at);
    at = nl == std::string::npos ? times.size() : nl + 1;
    if (line.empty() || line.substr(line.find(',') + 1) == "0") continue; // a frame left empty
    kept.push_back(line.substr(0, line.find(',')));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"0.000000", "0.080000", "0.120000", "0.400000", "0.440000"})) << times;
}

// The type-1 DV file in RIFF parts of four frames (the parts of 1 GB made
// small): whole across its parts, and when a write fails in a later part,
// closed with the frames written whole before it, the index over what the
// failed write left; an open part without a whole frame is left out.
TEST(CaptureFile, TheType1FileStaysWholeAcrossItsParts)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::vector<dvavi::Frame> dv = dvavi::framesOf(dvavi::makeDv(dir.filePath("src.dif").toStdString(), 3));
  ASSERT_EQ(dv.size(), 3u);
  constexpr int64_t kPart = 600000; // four frames
  // Where each frame's chunk went, from a take that nothing stopped.
  std::vector<int64_t> chunkAt;
  struct Case {
    const char* what;
    int failIn; // the frame whose write fails half-way; -1 none
    int64_t kept;
    size_t parts;
  } cases[] = {
      {"eleven frames in three parts", -1, 11, 3},
      {"a failure in the third part's third frame", 10, 10, 3},
      {"a failure in the third part's first frame", 8, 8, 2},
      {"a failure in the first part", 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.filePath("take.avi").toStdString();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const int64_t limit = c.failIn < 0 ? INT64_MAX : chunkAt[size_t(c.failIn)] + 72000;
    // Bytes past the limit are not written, as on a full disk.
    DvType1Writer w(
        [&](int64_t at, const uint8_t* head, size_t headSize, const uint8_t* body, size_t bodySize) {
          std::vector<uint8_t> all(head, head + headSize);
          if (body) all.insert(all.end(), body, body + bodySize);
          if (c.failIn < 0 && bodySize) chunkAt.push_back(at + int64_t(headSize) - 8);
          const int64_t fits = std::max<int64_t>(0, std::min<int64_t>(int64_t(all.size()), limit - at));
          if (pwrite(fd, all.data(), size_t(fits), at) != fits) return E_FAIL;
          return fits == int64_t(all.size()) ? S_OK : E_FAIL;
        },
        true, kPart);
    for (int i = 0; i < 11; ++i) w.addFrame(dv[size_t(i) % 3].data(), 144000);
    if (c.failIn < 0) {
      ASSERT_EQ(w.finish(), S_OK);
    } else {
      EXPECT_TRUE(w.broken());
      struct stat st {};
      ASSERT_EQ(fstat(fd, &st), 0);
      ASSERT_TRUE(w.salvage(int64_t(st.st_size)));
    }
    ASSERT_EQ(ftruncate(fd, off_t(w.size())), 0);
    ::close(fd);
    EXPECT_EQ(w.frames(), c.kept);
    EXPECT_EQ(framesRead(path), c.kept);
    EXPECT_EQ(decodeErrors(path), "");
    const std::string b = bytesOf(path);
    size_t parts = 0;
    for (size_t at = 0; (at = b.find("RIFF", at)) != std::string::npos; at += 4) ++parts;
    EXPECT_EQ(parts, c.parts);
  }
}

// The first part's header is the type-1 file's last write. Refused, it
// leaves every frame whole behind it: the writer counts as broken, and its
// salvage writes the header again, so the file keeps every frame, in one
// RIFF part or in several.
TEST(CaptureFile, AType1FileWhoseLastHeaderWriteIsRefusedKeepsEveryFrame)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::vector<dvavi::Frame> dv = dvavi::framesOf(dvavi::makeDv(dir.filePath("src.dif").toStdString(), 3));
  ASSERT_EQ(dv.size(), 3u);
  struct Case {
    const char* what;
    int64_t partLimit;
    int frames;
    size_t parts;
  } cases[] = {
      {"one part", DvType1Writer::kPartLimit, 5, 1},
      {"three parts of four frames", 600000, 11, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.filePath("take.avi").toStdString();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    int headerWrites = 0;
    DvType1Writer w(
        [&](int64_t at, const uint8_t* head, size_t headSize, const uint8_t* body, size_t bodySize) {
          // The header's first write is refused, as a failing disk may.
          if (at == 12 && headerWrites++ == 0) return E_FAIL;
          std::vector<uint8_t> all(head, head + headSize);
          if (body) all.insert(all.end(), body, body + bodySize);
          return pwrite(fd, all.data(), all.size(), at) == ssize_t(all.size()) ? S_OK : E_FAIL;
        },
        true, c.partLimit);
    for (int i = 0; i < c.frames; ++i) ASSERT_EQ(w.addFrame(dv[size_t(i) % 3].data(), 144000), S_OK);
    EXPECT_EQ(w.finish(), E_FAIL);
    EXPECT_TRUE(w.broken());
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(w.salvage(int64_t(st.st_size)));
    EXPECT_EQ(headerWrites, 2);
    ASSERT_EQ(ftruncate(fd, off_t(w.size())), 0);
    ::close(fd);
    EXPECT_EQ(w.frames(), c.frames);
    EXPECT_EQ(framesRead(path), c.frames);
    EXPECT_EQ(decodeErrors(path), "");
    if (c.parts == 1) expectClosedAvi(path);
    const std::string b = bytesOf(path);
    size_t parts = 0;
    for (size_t at = 0; (at = b.find("RIFF", at)) != std::string::npos; at += 4) ++parts;
    EXPECT_EQ(parts, c.parts);
  }
}

// Takes the AVI multiplexer's bytes at the byte positions they carry, into a
// file, whether running or stopped (as the capture's writer takes the
// closing bytes through its stream), and refuses the first write of the
// header at byte 12.
class RefusingWriter : public Filter {
public:
  explicit RefusingWriter(int fd) : m_in(this, fd) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }
  int headerWrites() const { return m_in.headerWrites; }

private:
  class In : public BaseInputPin {
  public:
    In(Filter* f, int fd) : BaseInputPin(f, "In"), m_fd(fd) {}
    std::vector<MediaType> EnumMediaTypes() override { return {streamType()}; }
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      return mt.majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT Receive(const SamplePtr& s) override
    {
      int64_t at = 0, end = 0;
      uint8_t* data = nullptr;
      s->GetPointer(&data);
      if (s->GetTime(&at, &end) != S_OK || !data) return E_FAIL;
      if (at == 12 && headerWrites++ == 0) return E_FAIL;
      const size_t n = size_t(s->GetActualDataLength());
      return pwrite(m_fd, data, n, at) == ssize_t(n) ? S_OK : E_FAIL;
    }
    int headerWrites = 0;

  private:
    int m_fd;
  };
  In m_in;
};

// The capture's AVI multiplexer closes its type-1 file with the header last:
// refused once, the file still keeps every frame, not one of them lost.
TEST(CaptureFile, TheAviMuxKeepsItsType1FileWhenTheHeaderWriteIsRefused)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::vector<dvavi::Frame> dv = dvavi::framesOf(dvavi::makeDv(dir.filePath("src.dif").toStdString(), 3));
  ASSERT_EQ(dv.size(), 3u);
  const std::string path = dir.filePath("take.avi").toStdString();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    FilterGraph g;
    FilterPtr mux = CreateAviMuxToPin();
    auto writer = std::make_shared<RefusingWriter>(fd);
    auto source = std::make_shared<PushSource>(dvType(), 144000);
    ASSERT_EQ(g.AddFilter(source, "camcorder"), S_OK);
    ASSERT_EQ(g.AddFilter(mux, "AVI Mux"), S_OK);
    ASSERT_EQ(g.AddFilter(writer, "writer"), S_OK);
    ASSERT_EQ(connect(g, source.get(), mux.get()), S_OK);
    ASSERT_EQ(connect(g, mux.get(), writer.get()), S_OK);
    ASSERT_EQ(g.Run(), S_OK);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(source->push(dv[size_t(i) % 3].data(), 144000), S_OK);
    g.Stop();
    EXPECT_EQ(writer->headerWrites(), 2);
  }
  ::close(fd);
  EXPECT_EQ(framesRead(path), 6);
  EXPECT_EQ(decodeErrors(path), "");
  expectClosedAvi(path);
}

// Raw DV as the capture writes it without a multiplexer (each sample placed
// at its byte position, the file kept when the graph stops): a failed write
// keeps the frames whole before it, or, with none, the older file.
TEST(CaptureFile, ARawStreamKeepsTheSamplesWrittenWholeBeforeAFailure)
{
  struct Case {
    const char* what;
    rlim_t limit;
    int64_t kept; // frames
  } cases[] = {
      {"six frames whole", 1000000, 6},
      {"not one frame whole", 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string target = dir.filePath("take.dif").toStdString();
    {
      std::ofstream older(target, std::ios::binary);
      older << "an older take";
    }
    const std::vector<dvavi::Frame> dv = dvavi::framesOf(dvavi::makeDv(dir.filePath("src.dif").toStdString(), 3));
    ASSERT_EQ(dv.size(), 3u);
    FilterGraph g;
    FilterPtr writer = make(CLSID_FileWriter);
    auto source = std::make_shared<PushSource>(streamType(), 144000);
    ASSERT_EQ(g.AddFilter(writer, "File_Writer"), S_OK);
    ASSERT_EQ(g.AddFilter(source, "Capture_Statistic"), S_OK);
    ASSERT_EQ(dynamic_cast<IFileSinkFilter2*>(writer.get())->SetFileName(target, nullptr), S_OK);
    ASSERT_EQ(dynamic_cast<IFileSinkFilter2*>(writer.get())->SetMode(KL_FILE_KEEP_ON_STOP), S_OK);
    ASSERT_EQ(connect(g, source.get(), writer.get()), S_OK);
    ASSERT_EQ(g.Run(), S_OK);
    {
      FileSizeLimit fsize(c.limit);
      ASSERT_TRUE(fsize.ok());
      for (int64_t i = 0; i < 10; ++i) source->push(dv[size_t(i) % 3].data(), 144000, i * 144000, (i + 1) * 144000);
    }
    const std::vector<long> codes = events(g);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), EC_ERRORABORT), 1);
    g.Stop();
    CaptureFileResult r;
    ASSERT_TRUE(GetCaptureFileResult(writer.get(), &r));
    EXPECT_TRUE(r.writeFailed);
    EXPECT_EQ(r.kept, c.kept > 0);
    if (c.kept) {
      EXPECT_EQ(r.bytes, c.kept * 144000);
      EXPECT_EQ(int64_t(bytesOf(target).size()), r.bytes);
      EXPECT_EQ(framesRead(target), c.kept);
    } else {
      EXPECT_TRUE(bytesOf(target) == "an older take");
    }
  }
}
