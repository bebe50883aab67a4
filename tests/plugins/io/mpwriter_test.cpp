// The MPEG stream writer: the FIFO's ring across its wrap and against a
// plain byte queue, the file writer's buffer and control messages,
// continuation file names, streams made by ffmpeg written through it in
// pieces and read back by ffprobe and ffmpeg, and the DVD navigation fix-up
// against search tables this file works out on its own.
#include "iofixture.h"

#include "klmpfifo.h"
#include "klmpnav.h"
#include "klmpwriter.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <random>

using namespace iot;
using namespace klmpstream;

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t from)
{
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = uint8_t(from + k * 7);
  return v;
}

std::vector<uint8_t> readAll(Bitstream* r)
{
  std::vector<uint8_t> v(r->space());
  EXPECT_EQ(r->read(v.data(), v.size()), v.size());
  return v;
}

std::vector<uint8_t> fileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void putBE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
  for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}

std::string lastReport;
void keepReport(const char* text) { lastReport = text; }

} // namespace

// A ring of 64 bytes with a 16-byte reserve in front (positions 16 to 80).
TEST(MpFifo, RequestIntoTheReserveAcrossTheWrapReadsBackInOrder)
{
  auto fifo = Fifo::create(64, 17);
  ASSERT_TRUE(fifo);
  Bitstream* w = fifo->writeSide();
  Bitstream* r = fifo->readSide();
  EXPECT_TRUE(w->writable());
  EXPECT_FALSE(r->writable());
  EXPECT_EQ(w->largestRequest(), 16u);
  EXPECT_EQ(r->largestRequest(), 16u);

  const auto a = pattern(50, 1);
  ASSERT_EQ(w->write(a.data(), a.size()), 50u);
  EXPECT_EQ(r->consume(40), 40u); // 14 bytes left before the end, 39 free behind the reader
  // 20 bytes do not fit before the end: the area starts 14 bytes before the
  // ring, in the reserve.
  uint8_t* p = w->request(20);
  ASSERT_TRUE(p);
  const auto b = pattern(20, 100);
  std::copy(b.begin(), b.end(), p);
  EXPECT_EQ(w->commit(20), 20u);
  EXPECT_EQ(r->space(), 30u);
  EXPECT_EQ(w->space(), 64u - 30u - 1u);
  std::vector<uint8_t> want(a.begin() + 40, a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(readAll(r), want);

  // Too large for the room, and larger than the reserve: no area.
  EXPECT_FALSE(w->request(64));
  EXPECT_EQ(w->commit(5), 0u) << "a commit without a request";
}

TEST(MpFifo, PeekAcrossTheWrapGivesOneContiguousArea)
{
  auto fifo = Fifo::create(64, 17);
  ASSERT_TRUE(fifo);
  Bitstream* w = fifo->writeSide();
  Bitstream* r = fifo->readSide();
  const auto a = pattern(60, 3);
  ASSERT_EQ(w->write(a.data(), 60), 60u);
  EXPECT_EQ(r->consume(56), 56u);
  const auto b = pattern(10, 200); // 4 bytes to the end, 6 at the ring's start
  ASSERT_EQ(w->write(b.data(), 10), 10u);
  ASSERT_EQ(r->space(), 14u);
  const uint8_t* p = r->peek(14);
  ASSERT_TRUE(p);
  std::vector<uint8_t> want(a.begin() + 56, a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(std::vector<uint8_t>(p, p + 14), want);
  EXPECT_FALSE(r->peek(15));
  EXPECT_EQ(r->consume(100), 14u);
  EXPECT_EQ(r->space(), 0u);
}

TEST(MpFifo, FilledToTheLastElementNeverReadsAsEmpty)
{
  auto fifo = Fifo::create(64, 17);
  ASSERT_TRUE(fifo);
  Bitstream* w = fifo->writeSide();
  Bitstream* r = fifo->readSide();
  // From the ring's start the whole capacity is usable.
  const auto a = pattern(100, 5);
  EXPECT_EQ(w->write(a.data(), a.size()), 64u);
  EXPECT_EQ(w->space(), 0u);
  EXPECT_EQ(r->space(), 64u);
  EXPECT_EQ(readAll(r), std::vector<uint8_t>(a.begin(), a.begin() + 64));

  // Once the data wraps one byte stays free, so full and empty differ.
  EXPECT_EQ(w->write(a.data(), 30), 30u);
  EXPECT_EQ(r->consume(30), 30u);
  EXPECT_EQ(w->space(), 63u);
  EXPECT_EQ(w->write(a.data(), a.size()), 63u);
  EXPECT_EQ(w->space(), 0u);
  EXPECT_FALSE(w->request(1));
  EXPECT_EQ(r->space(), 63u);
  EXPECT_EQ(readAll(r), std::vector<uint8_t>(a.begin(), a.begin() + 63));

  // From an empty ring 14 bytes before its end, a request through the
  // reserve fills it.
  EXPECT_EQ(w->write(a.data(), 21), 21u);
  EXPECT_EQ(r->consume(21), 21u);
  EXPECT_EQ(w->space(), 63u);
  uint8_t* p = w->request(63);
  ASSERT_TRUE(p);
  std::copy_n(a.begin(), 63, p);
  EXPECT_EQ(w->commit(100), 63u) << "the commit is cut to the request";
  EXPECT_EQ(w->space(), 0u);
  EXPECT_EQ(readAll(r), std::vector<uint8_t>(a.begin(), a.begin() + 63));
}

TEST(MpFifo, CreationLimits)
{
  EXPECT_FALSE(Fifo::create(16, 17)) << "a reserve count above the capacity";
  EXPECT_FALSE(Fifo::create(0, 0));
  auto none = Fifo::create(16, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->writeSide()->largestRequest(), 0u);
  auto saver = Fifo::create(0x200000, 4097);
  ASSERT_TRUE(saver);
  EXPECT_EQ(saver->writeSide()->space(), 0x200000u);
  EXPECT_EQ(saver->readSide()->largestRequest(), 4096u);
  EXPECT_EQ(saver->writeSide()->control(0x1234, nullptr, 0), 0);
  EXPECT_EQ(saver->readSide()->control(0xF0040, nullptr, 0), 0);
  EXPECT_EQ(saver->writeSide()->split(), -1);
}

// Every way in and out, in random sizes, against a plain byte queue.
TEST(MpFifo, RandomSequencesAgreeWithAByteQueue)
{
  for (const auto& [capacity, reserveCount] : {std::pair<size_t, size_t>{64, 17}, {100, 33}, {37, 1}, {8192, 4097}}) {
    auto fifo = Fifo::create(capacity, reserveCount);
    ASSERT_TRUE(fifo);
    Bitstream* w = fifo->writeSide();
    Bitstream* r = fifo->readSide();
    const size_t R = reserveCount ? reserveCount - 1 : 0;
    std::deque<uint8_t> queue;
    std::mt19937 rng{uint32_t(capacity)};
    uint8_t next = 0;
    for (int step = 0; step < 20000; ++step) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << " step " << step);
      const size_t n = rng() % (capacity / 2 + 2);
      const size_t free = w->space();
      ASSERT_LE(queue.size() + free, capacity + R);
      switch (rng() % 6) {
      case 0: { // write
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = next++;
        const size_t put = w->write(v.data(), n);
        ASSERT_EQ(put, std::min(n, free));
        queue.insert(queue.end(), v.begin(), v.begin() + long(put));
        next = uint8_t(next - (n - put));
        break;
      }
      case 1: { // request and commit, sometimes less than requested
        uint8_t* p = w->request(n);
        if (n <= R) { ASSERT_EQ(p != nullptr, n <= free); }
        if (!p) break;
        const size_t done = rng() % 3 ? n : n / 2;
        for (size_t k = 0; k < done; ++k) p[k] = next++, queue.push_back(p[k]);
        ASSERT_EQ(w->commit(done), done);
        break;
      }
      case 2: { // peek and consume
        const uint8_t* p = r->peek(n);
        if (n <= R) { ASSERT_EQ(p != nullptr, n <= queue.size()); }
        if (!p) break;
        ASSERT_TRUE(std::equal(p, p + n, queue.begin()));
        ASSERT_EQ(r->consume(n), n);
        queue.erase(queue.begin(), queue.begin() + long(n));
        break;
      }
      case 3: { // read
        std::vector<uint8_t> v(n);
        const size_t got = r->read(v.data(), n);
        ASSERT_EQ(got, n <= queue.size() ? n : 0);
        ASSERT_TRUE(std::equal(v.begin(), v.begin() + long(got), queue.begin()));
        queue.erase(queue.begin(), queue.begin() + long(got));
        break;
      }
      case 4: { // consume, possibly more than is there
        const size_t dropped = r->consume(n);
        ASSERT_EQ(dropped, std::min(n, queue.size()));
        queue.erase(queue.begin(), queue.begin() + long(dropped));
        break;
      }
      default: { // fill up
        std::vector<uint8_t> v(free);
        for (auto& b : v) b = next++;
        ASSERT_EQ(w->write(v.data(), free), free);
        queue.insert(queue.end(), v.begin(), v.end());
        ASSERT_EQ(w->space(), 0u);
        ASSERT_GE(queue.size(), capacity - 1);
        break;
      }
      }
      ASSERT_EQ(r->space(), queue.size());
    }
  }
}

TEST(MpWriter, ContinuationNames)
{
  struct Case {
    std::string first;
    int splits;
    std::string last;
  };
  const Case cases[] = {
      {"clip.mpg", 1, "clip001.mpg"},         {"clip.mpg", 3, "clip003.mpg"},
      {"clip.mpg", 10, "clip010.mpg"},        {"clip", 1, "clip001"},
      {"clip000.mpg", 2, "clip002.mpg"},      {"take000/clip.mpg", 1, "take000/clip001.mpg"},
      {"a.b/clip", 1, "a.b/clip001"},         {"/x/my.clip.mpg", 1, "/x/my.clip001.mpg"},
      {"x000y000.mpg", 1, "x001y000.mpg"},    {"clip.mpg", 100, "clip100.mpg"},
      {"clip.mpg", 999, "clip999.mpg"},
  };
  for (const Case& c : cases) {
    std::string name = c.first;
    size_t counter = std::string::npos;
    for (int k = 0; k < c.splits; ++k) name = NextContinuationName(name, &counter);
    EXPECT_EQ(name, c.last) << c.first << " split " << c.splits << " times";
  }
  std::string name = "clip999.mpg";
  size_t counter = 4;
  EXPECT_EQ(NextContinuationName(name, &counter), "") << "past 999 pieces";
  EXPECT_EQ(counter, 4u);
}

TEST(MpWriter, SplitsIntoNumberedFilesAndAnswersItsMessages)
{
  const std::string dir = folder("mpw_split");
  auto w = FileWriter::create(dir + "/clip.mpg", 64);
  ASSERT_TRUE(w);
  for (int piece = 0; piece < 4; ++piece) {
    const auto data = pattern(size_t(100 + piece), uint8_t(piece));
    // Through the buffer, then straight to the file.
    uint8_t* p = w->request(40);
    ASSERT_TRUE(p);
    std::copy_n(data.begin(), 40, p);
    EXPECT_EQ(w->commit(40), 40u);
    EXPECT_EQ(w->space(), 24u);
    EXPECT_EQ(w->write(data.data() + 40, data.size() - 40), data.size() - 40);
    uint64_t bytes = 0;
    EXPECT_EQ(w->control(kCtlBytesWritten, &bytes, 8), 0);
    EXPECT_EQ(bytes, data.size());
    if (piece < 3) { EXPECT_EQ(piece % 2 ? w->control(kCtlSplit, nullptr, 0) : w->split(), 0); }
  }
  uint32_t count = 0;
  EXPECT_EQ(w->control(kCtlContinuations, &count, 0x104), 0) << "sizes compare by their low byte";
  EXPECT_EQ(count, 3u);
  uint32_t untouched = 77;
  EXPECT_EQ(w->control(kCtlContinuations, &untouched, 8), 0);
  EXPECT_EQ(untouched, 77u);

  const std::string current = dir + "/clip003.mpg";
  std::vector<char> text(current.size() + 1, 'x');
  EXPECT_EQ(w->control(kCtlFileName, text.data(), uint32_t(current.size())), -1) << "no room for the NUL";
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(w->control(kCtlFileName, text.data(), uint32_t(text.size())), 0);
  EXPECT_EQ(std::string(text.data()), current);
  EXPECT_EQ(w->control(kCtlFileName, nullptr, 100), -1);
  EXPECT_EQ(w->control(0x12345, nullptr, 0), 0);

  EXPECT_FALSE(w->request(65)) << "larger than the buffer";
  w->close(0);
  EXPECT_EQ(w->write("x", 1), 0u) << "closed";
  EXPECT_TRUE(w->keep());
  w.reset();

  const char* names[] = {"clip.mpg", "clip001.mpg", "clip002.mpg", "clip003.mpg"};
  for (int piece = 0; piece < 4; ++piece)
    EXPECT_EQ(fileBytes(dir + "/" + names[piece]), pattern(size_t(100 + piece), uint8_t(piece))) << names[piece];
  EXPECT_FALSE(fs::exists(dir + "/clip000.mpg"));
}

TEST(MpWriter, FolderNamedLikeACounterKeepsItsName)
{
  const std::string dir = folder("take000");
  auto w = FileWriter::create(dir + "/clip.mpg", 16);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->split(), 0);
  EXPECT_EQ(w->write("abc", 3), 3u);
  w->close(0);
  EXPECT_TRUE(w->keep());
  w.reset();
  EXPECT_EQ(fileBytes(dir + "/clip001.mpg"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_FALSE(fs::exists(fs::path(tavTestHome()) / "take001"));
}

TEST(MpWriter, FailedSplitWritesNothingUntilTheNextSplitOpens)
{
  const std::string dir = folder("mpw_failsplit");
  fs::create_directory(dir + "/out001.mpg"); // cannot be opened as a file
  auto w = FileWriter::create(dir + "/out.mpg", 16);
  ASSERT_TRUE(w);
  const auto first = pattern(2048, 1);
  EXPECT_EQ(w->write(first.data(), first.size()), first.size());
  w->control(kCtlRecordStart, nullptr, 0);
  EXPECT_EQ(w->control(kCtlSplit, nullptr, 0), -1);
  // A pack reported now belongs to no file: the first piece keeps its bytes.
  uint32_t pack[2] = {0, 45000};
  w->control(kCtlRecordPack, pack, 8);
  EXPECT_EQ(w->write("lost", 4), 0u);
  EXPECT_FALSE(w->request(1));
  EXPECT_EQ(w->commit(1), 0u);
  EXPECT_EQ(w->space(), 0u);
  EXPECT_EQ(w->split(), 0);
  EXPECT_EQ(w->write("two", 3), 3u);
  uint32_t count = 0;
  w->control(kCtlContinuations, &count, 4);
  EXPECT_EQ(count, 1u);
  w->close(0);
  EXPECT_TRUE(w->keep());
  w.reset();
  EXPECT_EQ(fileBytes(dir + "/out.mpg"), first);
  EXPECT_EQ(fileBytes(dir + "/out002.mpg"), (std::vector<uint8_t>{'t', 'w', 'o'}));
}

// Bytes held in the buffers go out at a split, at the flush message and at
// the close: a full disk there fails the writer, which then takes nothing.
TEST(MpWriter, AFullDiskFailsTheWriterWhereverTheBytesGoOut)
{
  const std::string dir = folder("mpw_full");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  enum Where { Split, Flush, Close };
  for (const Where where : {Split, Flush, Close}) {
    SCOPED_TRACE(where);
    auto w = FileWriter::create(dir + "/out.mpg", 4096);
    ASSERT_TRUE(w);
    const auto data = pattern(1000, 3);
    rlimit small = old;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_EQ(w->write(data.data(), 600), 600u) << "held by the C library";
    uint8_t* p = w->request(400);
    ASSERT_TRUE(p);
    std::copy_n(data.begin() + 600, 400, p);
    w->commit(400);
    EXPECT_FALSE(w->failed());
    if (where == Split) {
      EXPECT_EQ(w->split(), 0) << "the next piece opens";
    } else if (where == Flush) {
      EXPECT_EQ(w->control(kCtlFlush, nullptr, 0), 0);
    } else {
      w->close(0);
    }
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(w->failed());
    EXPECT_EQ(w->write("x", 1), 0u);
    EXPECT_FALSE(w->request(1));
    w->close(0);
    EXPECT_FALSE(w->keep());
    w.reset();
    // No piece takes its name, and nothing is left beside it.
    EXPECT_TRUE(fs::is_empty(dir));
  }
  std::signal(SIGXFSZ, oldSignal);
}

// The pieces take their names together, and only when kept: a writer that
// goes without leaves the older files of those names as they were.
TEST(MpWriter, PiecesTakeTheirNamesOnlyWhenKept)
{
  const std::string dir = folder("mpw_keep");
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    for (const char* name : {"/clip.mpg", "/clip001.mpg"}) {
      std::FILE* f = std::fopen((dir + name).c_str(), "wb");
      ASSERT_TRUE(f);
      std::fputs("older", f);
      std::fclose(f);
    }
    auto w = FileWriter::create(dir + "/clip.mpg", 16);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->write("one", 3), 3u);
    EXPECT_EQ(w->split(), 0);
    EXPECT_EQ(w->write("two", 3), 3u);
    EXPECT_FALSE(w->keep()) << "still open";
    w->close(0);
    if (keep) {
      EXPECT_TRUE(w->keep());
    }
    w.reset();
    const std::vector<uint8_t> older{'o', 'l', 'd', 'e', 'r'}, one{'o', 'n', 'e'}, two{'t', 'w', 'o'};
    EXPECT_EQ(fileBytes(dir + "/clip.mpg"), keep ? one : older);
    EXPECT_EQ(fileBytes(dir + "/clip001.mpg"), keep ? two : older);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  }
}

TEST(MpWriter, PastNineHundredNinetyNinePiecesTheStreamStaysInTheLast)
{
  const std::string dir = folder("mpw_999");
  auto w = FileWriter::create(dir + "/c.mpg", 16);
  ASSERT_TRUE(w);
  for (int k = 0; k < 999; ++k) ASSERT_EQ(w->split(), 0) << k;
  EXPECT_EQ(w->split(), -1);
  EXPECT_EQ(w->write("end", 3), 3u);
  w->close(0);
  EXPECT_TRUE(w->keep());
  w.reset();
  EXPECT_EQ(fileBytes(dir + "/c999.mpg"), (std::vector<uint8_t>{'e', 'n', 'd'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1000);
}

TEST(MpWriter, CreationFailuresAreReported)
{
  const std::string path = folder("mpw_fail") + "/missing/out.mpg";
  lastReport.clear();
  EXPECT_FALSE(FileWriter::create(path, 65536, keepReport));
  EXPECT_EQ(lastReport, "BUFSTRM:Unable to open file " + path + " for writing.");
  EXPECT_FALSE(FileWriter::create(path, 65536)) << "without a report function";
}

// A program stream made by ffmpeg, written in 2048-byte packs with a split
// every 100 packs: each piece reads on its own, and together they decode to
// the frames of the original.
TEST(MpWriter, ProgramStreamInPiecesReadsBackThroughFfmpeg)
{
  const std::string dir = folder("mpw_ps");
  const std::string src = dir + "/src.mpg";
  int status = -1;
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i sine=f=440:r=44100 -t 6 -c:v "
      "mpeg1video -b:v 1M -g 12 -c:a mp2 -f mpeg " +
          q(src),
      &status);
  ASSERT_EQ(status, 0);
  const auto bytes = fileBytes(src);
  ASSERT_GT(bytes.size(), 300u * 2048);

  auto w = FileWriter::create(dir + "/out.mpg", 65536);
  ASSERT_TRUE(w);
  size_t packs = 0;
  for (size_t at = 0; at < bytes.size(); at += 2048, ++packs) {
    if (packs && packs % 100 == 0) { ASSERT_EQ(w->control(kCtlSplit, nullptr, 0), 0); }
    const size_t n = std::min<size_t>(2048, bytes.size() - at);
    if (packs % 2) {
      ASSERT_EQ(w->write(bytes.data() + at, n), n);
    } else {
      uint8_t* p = w->request(n);
      ASSERT_TRUE(p);
      std::copy_n(bytes.data() + at, n, p);
      ASSERT_EQ(w->commit(n), n);
    }
  }
  w->close(0);
  EXPECT_TRUE(w->keep());
  w.reset();

  std::vector<std::string> pieces = {dir + "/out.mpg"};
  for (size_t k = 1; k <= (packs - 1) / 100; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/out%03zu.mpg", k);
    pieces.push_back(dir + name);
  }
  std::vector<uint8_t> joined;
  for (const std::string& piece : pieces) {
    const std::string streams = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + q(piece), &status);
    EXPECT_EQ(status, 0) << piece;
    EXPECT_NE(streams.find("mpeg1video"), std::string::npos) << piece << ": " << streams;
    EXPECT_NE(streams.find("mp2"), std::string::npos) << piece << ": " << streams;
    const auto b = fileBytes(piece);
    EXPECT_LE(b.size(), 100u * 2048);
    joined.insert(joined.end(), b.begin(), b.end());
  }
  EXPECT_FALSE(fs::exists(dir + "/out000.mpg"));
  ASSERT_EQ(joined, bytes);
  writeFile(dir + "/joined.mpg", joined);
  const std::string want = run("ffmpeg -v error -i " + q(src) + " -f framemd5 -");
  const std::string got = run("ffmpeg -v error -i " + q(dir + "/joined.mpg") + " -f framemd5 -");
  EXPECT_GT(std::count(want.begin(), want.end(), '\n'), 150);
  EXPECT_EQ(got, want);
}

namespace {

// The search table of pack i of a piece, worked out the slow way, entry by
// entry, from the piece's sectors and durations.
std::array<uint32_t, 42> slowTable(const std::vector<NavPack>& p, size_t i)
{
  const size_t end = p.size();
  const auto link = [](uint32_t d, uint32_t t) {
    return t >= 900000 ? d | 0xC0000000u : (d & 0x3FFFFFFFu) | 0x80000000u;
  };
  std::array<uint32_t, 42> e{};
  e[0] = i + 1 < end ? ((p[i + 1].sector - p[i].sector) & 0x3FFFFFFF) | 0x80000000 : 0xBFFFFFFF;
  e[20] = i + 1 < end ? e[0] : 0x3FFFFFFF;
  e[21] = i > 0 ? ((p[i].sector - p[i - 1].sector) & 0x3FFFFFFF) | 0x80000000 : 0x3FFFFFFF;
  e[41] = i > 0 ? e[21] : 0xBFFFFFFF;
  const uint32_t forwardT[19] = {10800000, 5400000, 2700000, 900000, 675000, 630000, 585000, 540000, 495000, 450000,
                                 405000,   360000,  315000,  270000, 225000, 180000, 135000, 90000,  45000};
  std::array<long, 19> found{};
  for (int t = 18; t >= 0; --t) {
    found[size_t(t)] = -1;
    uint64_t sum = 0;
    for (size_t j = i + 1; j <= end; ++j) {
      sum += p[j - 1].duration;
      if (sum >= forwardT[t]) {
        found[size_t(t)] = long(j - 1);
        break;
      }
    }
    uint32_t& v = e[size_t(1 + t)];
    if (found[size_t(t)] >= 0)
      v = link(p[size_t(found[size_t(t)])].sector - p[i].sector, forwardT[t]);
    else if (forwardT[t] >= 900000 && found[size_t(t) + 1] >= 0 && found[size_t(t) + 1] < long(end) - 1)
      v = 0x7FFFFFFF;
    else
      v = 0x3FFFFFFF;
  }
  const uint32_t backwardT[19] = {45000,  90000,  135000, 180000, 225000, 270000,  315000,  360000,  405000, 450000,
                                  495000, 540000, 585000, 630000, 675000, 900000, 2700000, 5400000, 10800000};
  for (int t = 0; t < 19; ++t) {
    found[size_t(t)] = -1;
    uint64_t sum = 0;
    for (size_t k = i; k-- > 0;) {
      sum += p[k].duration;
      if (sum >= backwardT[t]) {
        found[size_t(t)] = long(k);
        break;
      }
    }
    uint32_t& v = e[size_t(22 + t)];
    if (found[size_t(t)] >= 0)
      v = link(p[i].sector - p[size_t(found[size_t(t)])].sector, backwardT[t]);
    else if (backwardT[t] >= 900000 && found[size_t(t) - 1] > 0)
      v = 0x7FFFFFFF;
    else
      v = 0x3FFFFFFF;
  }
  return e;
}

std::vector<NavPack> evenPacks(size_t n, uint32_t step, uint32_t duration)
{
  std::vector<NavPack> p(n);
  for (size_t k = 0; k < n; ++k) p[k] = {uint32_t(k * step), duration};
  return p;
}

} // namespace

TEST(MpNav, SearchTableCases)
{
  const auto one = SearchTable(evenPacks(1, 1, 45000)).at(0);
  EXPECT_EQ(one[0], 0xBFFFFFFFu);
  EXPECT_EQ(one[41], 0xBFFFFFFFu);
  EXPECT_EQ(one[20], 0x3FFFFFFFu);
  EXPECT_EQ(one[21], 0x3FFFFFFFu);

  // Twenty VOBUs of 0.5 s, ten sectors apart.
  const auto half = evenPacks(20, 10, 45000);
  const SearchTable t(half);
  struct Case {
    size_t pack, entry;
    uint32_t value;
  };
  const Case cases[] = {
      {0, 19, 0x80000000},  // 0.5 s ahead: the pack itself
      {0, 18, 0x8000000A},  // 1 s ahead: the next one
      {0, 4, 0xC00000BE},   // 10 s ahead: the piece's last
      {4, 5, 0x8000008C},   // 7.5 s from pack 4 ends at pack 18, before the last ...
      {4, 4, 0x7FFFFFFF},   // ... so 10 s runs off a piece that goes on
      {5, 5, 0x8000008C},   // 7.5 s from pack 5 ends at the last ...
      {5, 4, 0x3FFFFFFF},   // ... and 10 s has nothing more
      {5, 3, 0x3FFFFFFF},   {10, 0, 0x8000000A}, {10, 20, 0x8000000A}, {10, 21, 0x8000000A},
      {10, 22, 0x8000000A}, // 0.5 s back: the previous one
      {19, 0, 0xBFFFFFFF},  {19, 20, 0x3FFFFFFF}, {0, 41, 0xBFFFFFFF},
      {15, 36, 0x80000096}, // 7.5 s back from 15 reaches the piece's first ...
      {15, 37, 0x3FFFFFFF}, // ... so 10 s back has nothing
      {16, 36, 0x80000096}, // from 16 it ends at pack 1 ...
      {16, 37, 0x7FFFFFFF}, // ... and 10 s back runs off a piece with more before
  };
  for (const Case& c : cases) EXPECT_EQ(t.at(c.pack)[c.entry], c.value) << "pack " << c.pack << " entry " << c.entry;
  for (size_t i = 0; i < half.size(); ++i) EXPECT_EQ(t.at(i), slowTable(half, i)) << i;

  // Uneven durations and sectors, long enough for every interval.
  std::mt19937 rng(7);
  std::vector<NavPack> mixed(300);
  uint32_t sector = 0;
  for (auto& p : mixed) {
    p = {sector, uint32_t(20000 + rng() % 80000)};
    sector += 1 + rng() % 400;
  }
  mixed[100].duration = 0;
  mixed[101].duration = 900000;
  const SearchTable m(mixed);
  for (size_t i = 0; i < mixed.size(); ++i) ASSERT_EQ(m.at(i), slowTable(mixed, i)) << i;
}

TEST(MpNav, FixUpOfSyntheticPiecesMatchesTheTables)
{
  const std::string dir = folder("mpw_nav");
  auto w = FileWriter::create(dir + "/dvd.vob", 65536);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->control(kCtlRecordStart, nullptr, 0), 0);
  // Before any pack: the end mode and extra sectors are kept, the duration
  // has no VOBU to go to.
  uint32_t early[3] = {0, 0, 5000};
  EXPECT_EQ(w->control(kCtlVobuEnd, early, 12), 0);

  std::mt19937 rng(11);
  const uint32_t values[] = {0x01020304, 0xA0B0C0D0, 0};
  const size_t packsPerPiece[] = {60, 1, 25};
  // Per piece: its bytes as written, and the packs recorded.
  struct {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<std::vector<NavPack>> packs;
  } rec;
  for (size_t piece = 0; piece < 3; ++piece) {
    if (piece) { ASSERT_EQ(w->split(), 0); }
    rec.bytes.emplace_back();
    rec.packs.emplace_back();
    for (size_t k = 0; k < packsPerPiece[piece]; ++k) {
      // A few packs of data between navigation packs.
      const size_t data = rng() % 4;
      for (size_t d = 0; d < data; ++d) {
        const auto filler = pattern(2048, uint8_t(rng()));
        ASSERT_EQ(w->write(filler.data(), 2048), 2048u);
        rec.bytes.back().insert(rec.bytes.back().end(), filler.begin(), filler.end());
      }
      uint64_t at = 0;
      w->control(kCtlBytesWritten, &at, 8);
      // The first VOBU is shorter than 0.5 s: had the early 5000 gone to it,
      // its 0.5 s entry would point at itself.
      uint32_t duration = uint32_t(30000 + rng() % 40000);
      if (piece == 0 && k == 0) duration = 40000;
      if (k == 7) duration = 0;
      const NavPack p{uint32_t(at / 2048), duration};
      uint32_t msg[2] = {p.sector, p.duration};
      EXPECT_EQ(w->control(kCtlRecordPack, msg, 8), 0);
      rec.packs.back().push_back(p);
      auto nav = pattern(2048, uint8_t(0x40 + k));
      putBE32(nav, kNavVobuEndAddress, uint32_t(100 + k));
      uint8_t* room = w->request(2048);
      ASSERT_TRUE(room);
      std::copy(nav.begin(), nav.end(), room);
      w->commit(2048);
      rec.bytes.back().insert(rec.bytes.back().end(), nav.begin(), nav.end());
    }
    uint32_t value = values[piece];
    EXPECT_EQ(w->control(kCtlPieceValue, &value, 4), 0);
  }
  uint32_t last[3] = {1, 3, 900};
  EXPECT_EQ(w->control(kCtlVobuEnd, last, 12), 0);
  rec.packs.back().back().duration += 900;
  w->close(0);
  EXPECT_TRUE(w->keep());
  w.reset();

  const char* names[] = {"dvd.vob", "dvd001.vob", "dvd002.vob"};
  for (size_t piece = 0; piece < 3; ++piece) {
    SCOPED_TRACE(names[piece]);
    const auto& packs = rec.packs[piece];
    std::vector<uint8_t> want = rec.bytes[piece];
    for (size_t i = 0; i < packs.size(); ++i) {
      const size_t at = size_t(packs[i].sector) * 2048;
      if (i + 1 == packs.size()) { // every piece's last pack, end mode 2, 3 extra sectors
        putBE32(want, at + 61, values[piece]);
        putBE32(want, at + 65, values[piece]);
        putBE32(want, at + 1039, be32(want, at + 1039) + 3);
      }
      putBE32(want, at + 1079, values[piece]);
      const auto e = slowTable(packs, i);
      for (size_t k = 0; k < 42; ++k) putBE32(want, at + 1265 + 4 * k, e[k]);
    }
    const auto got = fileBytes(dir + "/" + names[piece]);
    ASSERT_EQ(got.size(), want.size());
    for (size_t at = 0; at < got.size(); ++at) ASSERT_EQ(got[at], want[at]) << "byte " << at;
  }
}

TEST(MpNav, FixUpTouchesNothingOutsideThePiece)
{
  const std::string dir = folder("mpw_navbad");
  // Four sectors; the packs claim sectors 1, 3 and 9: the fix-up stops at 9
  // rather than growing the file.
  auto w = FileWriter::create(dir + "/a.vob", 4096);
  ASSERT_TRUE(w);
  w->control(kCtlRecordStart, nullptr, 0);
  const auto bytes = pattern(4 * 2048, 9);
  w->write(bytes.data(), bytes.size());
  for (uint32_t s : {1u, 3u, 9u}) {
    uint32_t msg[2] = {s, 45000};
    w->control(kCtlRecordPack, msg, 8);
  }
  w->close(0);
  EXPECT_TRUE(w->keep());
  const auto got = fileBytes(dir + "/a.vob");
  ASSERT_EQ(got.size(), bytes.size());
  EXPECT_EQ(be32(got, 2048 + 1079), 0u);
  EXPECT_EQ(be32(got, 3 * 2048 + 1079), 0u);
  EXPECT_EQ(be32(got, 2048 + 1265), 0x80000002u);

  // Packs past the 50400th are not recorded: all recorded ones lie in
  // sector 0, the one too many in sector 1.
  auto full = FileWriter::create(dir + "/full.vob", 4096);
  ASSERT_TRUE(full);
  full->control(kCtlRecordStart, nullptr, 0);
  full->write(bytes.data(), 2 * 2048);
  for (size_t k = 0; k <= kMaxNavPacks; ++k) {
    uint32_t msg[2] = {k < kMaxNavPacks ? 0u : 1u, 45000};
    full->control(kCtlRecordPack, msg, 8);
  }
  full->close(0);
  EXPECT_TRUE(full->keep());
  full.reset();
  const auto fullBytes = fileBytes(dir + "/full.vob");
  ASSERT_EQ(fullBytes.size(), 2u * 2048);
  EXPECT_EQ(be32(fullBytes, 1265), 0xBFFFFFFFu) << "the last recorded pack has no next one";
  EXPECT_TRUE(std::equal(bytes.begin() + 2048, bytes.begin() + 4096, fullBytes.begin() + 2048));

  // Suppressed: nothing changes.
  auto s = FileWriter::create(dir + "/b.vob", 4096);
  ASSERT_TRUE(s);
  s->control(kCtlRecordStart, nullptr, 0);
  s->write(bytes.data(), bytes.size());
  uint32_t msg[2] = {0, 45000};
  s->control(kCtlRecordPack, msg, 8);
  s->control(kCtlNoFixUp, nullptr, 0);
  s->close(0);
  EXPECT_TRUE(s->keep());
  s.reset();
  EXPECT_EQ(fileBytes(dir + "/b.vob"), bytes);
}

namespace {

// The navigation packs of a DVD program stream, found by their layout: a
// pack header, the PCI packet at 38 and the DSI packet at 1024; with each the
// pack's system clock (90 kHz).
struct FoundNav {
  size_t sector;
  uint64_t scr;
};

std::vector<FoundNav> findNavPacks(const std::vector<uint8_t>& b)
{
  std::vector<FoundNav> v;
  for (size_t at = 0; at + 2048 <= b.size(); at += 2048) {
    const uint8_t* p = b.data() + at;
    const bool pack = be32(b, at) == 0x000001BA && (p[4] & 0xC0) == 0x40;
    if (pack && be32(b, at + 38) == 0x000001BF && p[44] == 0 && be32(b, at + 1024) == 0x000001BF && p[1030] == 1) {
      const uint64_t scr = uint64_t(p[4] & 0x38) << 27 | uint64_t(p[4] & 0x03) << 28 | uint64_t(p[5]) << 20 |
                           uint64_t(p[6] & 0xF8) << 12 | uint64_t(p[6] & 0x03) << 13 | uint64_t(p[7]) << 5 |
                           uint64_t(p[8]) >> 3;
      v.push_back({at / 2048, scr});
    }
  }
  return v;
}

} // namespace

// A DVD stream of ffmpeg's, written in two pieces with its navigation packs
// recorded: every value lands where a DVD player reads it, and ffmpeg still
// decodes the pieces without a word.
TEST(MpNav, FixUpOfAnFfmpegDvdStream)
{
  const std::string dir = folder("mpw_dvd");
  const std::string src = dir + "/src.vob";
  int status = -1;
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=f=440:r=48000 -t 4 "
      "-target pal-dvd -b:v 2M -g 12 " +
          q(src),
      &status);
  ASSERT_EQ(status, 0);
  const auto bytes = fileBytes(src);
  const auto nav = findNavPacks(bytes);
  ASSERT_GE(nav.size(), 6u);

  // The second piece starts at the middle navigation pack.
  const size_t cut = nav[nav.size() / 2].sector;
  auto w = FileWriter::create(dir + "/dvd.vob", 65536);
  ASSERT_TRUE(w);
  w->control(kCtlRecordStart, nullptr, 0);
  std::vector<std::vector<NavPack>> packs(2);
  size_t next = 0, pieceStart = 0;
  for (size_t sector = 0; sector * 2048 < bytes.size(); ++sector) {
    if (sector == cut) {
      uint32_t value = 0x00010000;
      w->control(kCtlPieceValue, &value, 4);
      ASSERT_EQ(w->control(kCtlSplit, nullptr, 0), 0);
      pieceStart = sector;
    }
    if (next < nav.size() && nav[next].sector == sector) {
      const uint32_t duration = next + 1 < nav.size() ? uint32_t(nav[next + 1].scr - nav[next].scr) : 43200;
      const NavPack p{uint32_t(sector - pieceStart), duration};
      uint32_t msg[2] = {p.sector, p.duration};
      w->control(kCtlRecordPack, msg, 8);
      packs[sector >= cut].push_back(p);
      ++next;
    }
    const size_t n = std::min<size_t>(2048, bytes.size() - sector * 2048);
    ASSERT_EQ(w->write(bytes.data() + sector * 2048, n), n);
  }
  uint32_t value = 0x00020000;
  w->control(kCtlPieceValue, &value, 4);
  uint32_t last[3] = {0, 2, 0}; // end mode 1: VOBU_E_PTM only; two extra sectors
  w->control(kCtlVobuEnd, last, 12);
  w->close(0);
  EXPECT_TRUE(w->keep());
  w.reset();

  const std::string names[] = {dir + "/dvd.vob", dir + "/dvd001.vob"};
  const uint32_t values[] = {0x00010000, 0x00020000};
  std::vector<uint8_t> joined;
  for (size_t piece = 0; piece < 2; ++piece) {
    SCOPED_TRACE(names[piece]);
    const auto got = fileBytes(names[piece]);
    const size_t from = piece ? cut * 2048 : 0;
    std::vector<uint8_t> want(bytes.begin() + long(from), piece ? bytes.end() : bytes.begin() + long(cut * 2048));
    ASSERT_EQ(got.size(), want.size());
    const auto& p = packs[piece];
    for (size_t i = 0; i < p.size(); ++i) {
      const size_t at = size_t(p[i].sector) * 2048;
      EXPECT_EQ(be32(got, at + 1079), values[piece]);
      const auto e = slowTable(p, i);
      for (size_t k = 0; k < 42; ++k) ASSERT_EQ(be32(got, at + 1265 + 4 * k), e[k]) << "pack " << i << " entry " << k;
      if (i + 1 == p.size()) {
        EXPECT_EQ(be32(got, at + 61), values[piece]);
        EXPECT_EQ(be32(got, at + 65), be32(want, at + 65)) << "end mode 1 leaves VOBU_SE_E_PTM";
        EXPECT_EQ(be32(got, at + 1039), be32(want, at + 1039) + 2);
        putBE32(want, at + 61, values[piece]);
        putBE32(want, at + 1039, be32(want, at + 1039) + 2);
      }
      putBE32(want, at + 1079, values[piece]);
      for (size_t k = 0; k < 42; ++k) putBE32(want, at + 1265 + 4 * k, e[k]);
    }
    EXPECT_TRUE(got == want) << "bytes outside the navigation fields changed";
    joined.insert(joined.end(), got.begin(), got.end());
  }
  // A cut between VOBUs splits sound frames, so the pieces decode cleanly
  // one after the other.
  writeFile(dir + "/joined.vob", joined);
  EXPECT_EQ(run("ffmpeg -v error -i " + q(dir + "/joined.vob") + " -f null - 2>&1", &status), "");
  EXPECT_EQ(status, 0);
}
