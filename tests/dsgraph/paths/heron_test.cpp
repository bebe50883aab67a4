// The Heron MPEG capture and playback paths over the simulated Heron device:
// the encoder values by configuration type, the driver's controls in order
// and their failures, the picture properties, the capture graph recording
// the device's stream (read back by ffprobe) with its video in the preview,
// the playback graph taking a file to the device's transform, multiplexer
// and capture filter, and the teardown, alone and through the factory.
#include "standinfiles.h"
#include "klheron.h"
#include "klvideorenderer.h"
#include "kvgraphfactory.h"
#include "kvheronpaths.h"
#include "pathsfixture.h"

#include <QDir>
#include <QImage>

using namespace dvt;

namespace {

// Reduces an exchange log to its control codes in the order sent, so a test can compare the whole
// sequence in one check.
std::vector<uint32_t> codes(const std::vector<SimulatedHeron::Exchange>& xs)
{
  std::vector<uint32_t> out;
  for (const auto& x : xs) out.push_back(x.code);
  return out;
}

// Reads the i-th 32-bit word of a control's buffer by copying bytes, so the buffer's alignment
// does not matter. For i = 2 it needs at least 12 bytes and takes bytes 8 to 11. A shorter buffer
// gives 0, the same as a word that really is 0.
uint32_t word(const std::vector<uint8_t>& b, int i)
{
  uint32_t w = 0;
  if (b.size() >= size_t(4 * i + 4)) std::memcpy(&w, b.data() + 4 * i, 4);
  return w;
}

// Gives the first exchange with this code, or null when it was never sent. The pointer leads into
// the caller's vector, so the vector must outlive it; that is why the tests keep the log in a
// local first.
const SimulatedHeron::Exchange* find(const std::vector<SimulatedHeron::Exchange>& xs, uint32_t code)
{
  for (const auto& x : xs)
    if (x.code == code) return &x;
  return nullptr;
}

// Sets only what selects a row of the adjusted values; the other fields keep their defaults.
KVEncoderSettings settings(int configType, int standard)
{
  KVEncoderSettings e;
  e.configType = configType;
  e.standard = standard;
  return e;
}

// Gives each test a freshly added simulated device and one slot each for a directly built capture
// path, a directly built playback path and a factory. A test fills the slot it needs, and TearDown
// takes down whatever is still there.
class Heron : public PathsTest {
protected:
  void SetUp() override
  {
    PathsTest::SetUp();
    heron = AddSimulatedHeron();
    ASSERT_TRUE(heron);
    // Starts the log empty, so the sequences compared in the tests hold only what the test itself
    // caused.
    heron->clearExchanges();
  }
  // The order matters: the paths are taken down while the device still exists, then the device is
  // removed, and only then are open handles counted. A path that kept its driver handle would show
  // up in that count.
  void TearDown() override
  {
    // A test may already have torn the graph down or never made a factory, so this has to work in
    // both cases.
    if (f) f->teardownGraph();
    f.reset();
    if (cap) {
      cap->disconnectInternal();
      cap.reset();
    }
    if (pb) {
      pb->disconnectInternal();
      pb.reset();
    }
    RemoveSimulatedHeron();
    EXPECT_EQ(dio::OpenHandles(), 0);
    PathsTest::TearDown();
  }
  // A capture path over its own graph, built with these settings.
  KVHeronCapPath* buildCapture(const KVEncoderSettings& e, const QString& captureFile, long split = 0)
  {
    // The graph is kept between calls, so a test that builds several paths in a loop reuses it.
    // Such loops disconnect and drop the old path first, which leaves the graph without filters
    // for the next one.
    if (!graph) makeGraph();
    cap = std::make_unique<KVHeronCapPath>(graph.get());
    // All settings go in before connectInternal, because that call adds the filters and sends the
    // encoder values to the driver.
    cap->setEncoderSettings(e);
    cap->setDeviceName(QStringLiteral("Heron MPEG"));
    cap->setPreviewWidget(&widget);
    cap->setCaptureFile(captureFile);
    cap->setSplitSize(split);
    cap->connectInternal();
    // The fixture keeps ownership; the pointer is valid until cap is reset or replaced.
    return cap.get();
  }
  std::shared_ptr<SimulatedHeron> heron;
  std::unique_ptr<KVHeronCapPath> cap;
  std::unique_ptr<KVHeronPBPath> pb;
  std::unique_ptr<KVGraphFactory> f;
};

// --- encoder values -----------------------------------------------------------------------------

TEST(HeronSettings, ByConfigurationTypeAndStandard)
{
  // The starting values differ from nearly all the expected ones, so a field that was not
  // overwritten shows at once. The exception is vbr, which starts at 1: only the type 1 rows,
  // which expect 0, prove that it is changed.
  KVEncoderSettings given;
  given.reserved = 7;
  given.streamKind = 3;
  given.gopN = 9;
  given.gopM = 2;
  given.width = 640;
  given.height = 360;
  given.bitRate1 = 111;
  given.bitRate2 = 222;
  given.bitRate3 = 333;
  given.vbr = 1;
  given.audioCode = 1;
  given.audioRate = 32000;
  given.lastCode = 9;
  // The first two members are the input and the rest is the expected result.
  struct Row {
    int type, standard;
    int kind, width, height, gopN, gopM, rate1, rate2, rate3, vbr;
  };
  const Row rows[] = {
      {1, 1, 1, 352, 240, 18, 3, 1150000, 1150000, 1150000, 0},
      {1, 2, 1, 352, 288, 15, 3, 1150000, 1150000, 1150000, 0},
      {2, 1, 2, 480, 480, 15, 3, 2375000, 2376000, 2420000, 1},
      {2, 2, 2, 480, 576, 15, 3, 2375000, 2376000, 2420000, 1},
      {3, 1, 2, 720, 480, 15, 3, 6000000, 4200000, 6000000, 1},
      {3, 2, 2, 720, 576, 12, 3, 6000000, 4200000, 6000000, 1},
      {4, 1, 2, 720, 480, 15, 3, 6000000, 4200000, 6000000, 1},
      {4, 0, 2, 720, 576, 12, 3, 6000000, 4200000, 6000000, 1},
      // Any other type keeps the caller's values but the stream kind.
      {0, 1, 2, 640, 360, 9, 2, 111, 222, 333, 1},
      {0, 2, 2, 640, 360, 9, 2, 111, 222, 333, 1},
  };
  // The same input is reused for each row with only type and standard changed, so the kept values
  // in the type 0 rows come from the fields set above and not from an earlier result.
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " standard " << r.standard);
    given.configType = r.type;
    given.standard = r.standard;
    const KVEncoderSettings e = kvheron::adjustedSettings(given);
    EXPECT_EQ(e.reserved, 7);
    EXPECT_EQ(e.configType, r.type);
    EXPECT_EQ(e.standard, r.standard);
    // Comparing the nine values as one vector prints all of them when a row fails.
    EXPECT_EQ(std::vector<int>({e.streamKind, e.width, e.height, e.gopN, e.gopM, e.bitRate1, e.bitRate2, e.bitRate3, e.vbr}),
              std::vector<int>({r.kind, r.width, r.height, r.gopN, r.gopM, r.rate1, r.rate2, r.rate3, r.vbr}));
    // The audio fields and the last code are forced for each type, even type 0, which otherwise
    // keeps the caller's sizes and rates.
    EXPECT_EQ(std::vector<int>({e.audioCode, e.audioRate, e.lastCode}), std::vector<int>({5, 48000, 4}));
  }
}

// --- the driver -------------------------------------------------------------------------------------

TEST_F(Heron, DriverExchangeSetsUpTheEncoderInOrder)
{
  // Taken before the build, so that the check near the end can show that the device's block really
  // changed.
  const std::array<uint32_t, 12> before = heron->encoderBlock();
  buildCapture(settings(1, 2), file("cap.mpg"));
  const auto xs = heron->exchanges();
  EXPECT_EQ(codes(xs), std::vector<uint32_t>({0x222094, 0x222098, 0x22209C, 0x2220A0, 0x2220A4, 0x2220A8, 0x2220AC,
                                              0x2220B0}));
  // MPEG-1 in PAL.
  EXPECT_EQ(find(xs, 0x222098)->in, std::vector<uint8_t>({1, 0, 0, 0, 0x40, 0, 0, 0}));
  // The set-up control carries the same eight bytes as the format control before it.
  EXPECT_EQ(find(xs, 0x22209C)->in, find(xs, 0x222098)->in);
  EXPECT_EQ(find(xs, 0x22209C)->outSize, 248u);
  // The encoder block is read, changed and sent back: 0x2220A0 returns the driver's current block
  // and 0x2220A4 sends the edited one. Comparing the two shows which words the path owns and which
  // it must leave as the driver had them.
  const std::vector<uint8_t>& got = find(xs, 0x2220A0)->out;
  const std::vector<uint8_t>& sent = find(xs, 0x2220A4)->in;
  // Twelve words of four bytes. This stops the test early, because a shorter buffer would make the
  // word checks below read zeros.
  ASSERT_EQ(sent.size(), 48u);
  for (int w : {0, 1, 9, 10, 11}) EXPECT_EQ(word(sent, w), word(got, w)) << "word " << w;
  EXPECT_EQ(word(sent, 1), 0x40u) << "the driver holds the format's standard";
  std::vector<uint32_t> set;
  // Words 2 to 8 hold width, height, two rates, the two GOP values and the variable rate flag.
  // Type 1 with standard 2 gives 352, 288, 1150000 twice, 15, 3 and 0.
  for (int w = 2; w <= 8; ++w) set.push_back(word(sent, w));
  EXPECT_EQ(set, std::vector<uint32_t>({352, 288, 1150000, 1150000, 15, 3, 0}));
  // The audio block carries the forced 48000 in its first word, while its second agrees with what
  // the device holds.
  EXPECT_EQ(word(find(xs, 0x2220B0)->in, 0), 48000u);
  EXPECT_EQ(word(find(xs, 0x2220B0)->in, 1), heron->audioBlock()[1]);
  EXPECT_NE(heron->encoderBlock(), before);
  EXPECT_TRUE(heron->driverOpen());
  // The device is still present here, so the closed driver is the work of the disconnect and not
  // of the device's removal.
  cap->disconnectInternal();
  EXPECT_FALSE(heron->driverOpen());
}

// The controls form three independent chains: 0x222094 then 0x222098; 0x22209C then 0x2220A0 and
// 0x2220A4; 0x2220A8 then 0x2220AC and 0x2220B0. A failure skips the rest of its own chain, and
// the next chain still runs. For example, when 0x22209C fails, 0x2220A0 and 0x2220A4 are missing
// but 0x2220A8 follows.
TEST_F(Heron, AFailingControlEndsOnlyItsOwnChain)
{
  struct Row {
    uint32_t failing;
    std::vector<uint32_t> codes;
  };
  const Row rows[] = {
      {0x222094, {0x222094, 0x22209C, 0x2220A0, 0x2220A4, 0x2220A8, 0x2220AC, 0x2220B0}},
      {0x22209C, {0x222094, 0x222098, 0x22209C, 0x2220A8, 0x2220AC, 0x2220B0}},
      {0x2220A0, {0x222094, 0x222098, 0x22209C, 0x2220A0, 0x2220A8, 0x2220AC, 0x2220B0}},
      {0x2220A8, {0x222094, 0x222098, 0x22209C, 0x2220A0, 0x2220A4, 0x2220A8}},
      {0x2220AC, {0x222094, 0x222098, 0x22209C, 0x2220A0, 0x2220A4, 0x2220A8, 0x2220AC}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.failing);
    heron->clearExchanges();
    // Must be set before the build, since the controls are sent while the path connects.
    heron->failControl(r.failing);
    buildCapture(settings(3, 1), file("cap.mpg"));
    const auto xs = heron->exchanges();
    EXPECT_EQ(codes(xs), r.codes);
    // Without the format read the set-up sends a zero pair.
    if (r.failing == 0x222094) {
      EXPECT_EQ(find(xs, 0x22209C)->in, std::vector<uint8_t>(8, 0));
    }
    cap->disconnectInternal();
    cap.reset();
    // Without this the failure would carry over into the next row and shorten a second chain
    // there.
    heron->failControl(r.failing, false);
  }
}

TEST_F(Heron, VariableRateSendsTheSecondAndThirdRatesAndZeroSettingsLeaveWords)
{
  // Type 0 is the one used here because it keeps the caller's values; any of the types 1 to 4
  // would replace the zeros before they reached the driver.
  KVEncoderSettings given = settings(0, 1);
  given.width = 0; // kept from the driver
  given.height = 0;
  given.gopN = 0;
  given.gopM = 0;
  // With the variable rate on, the first rate must not be sent, so it gets a value that would
  // stand out. The second rate belongs in word 4 and the third in word 5; the third is 0 here, so
  // word 5 stays as the driver had it.
  given.bitRate1 = 1;
  given.bitRate2 = 3000000;
  given.bitRate3 = 0;
  given.vbr = 1;
  buildCapture(given, file("cap.mpg"));
  const auto xs = heron->exchanges();
  const std::vector<uint8_t>& got = find(xs, 0x2220A0)->out;
  const std::vector<uint8_t>& sent = find(xs, 0x2220A4)->in;
  // Size, third rate and both GOP values were given as 0, and each of their words must equal what
  // was read.
  for (int w : {2, 3, 5, 6, 7}) EXPECT_EQ(word(sent, w), word(got, w)) << "word " << w;
  EXPECT_EQ(word(sent, 4), 3000000u);
  EXPECT_EQ(word(sent, 8), 1u);
  // MPEG-2 in NTSC.
  EXPECT_EQ(find(xs, 0x222098)->in, std::vector<uint8_t>({0, 0, 0, 0, 1, 0, 0, 0}));
}

// --- properties ------------------------------------------------------------------------------------

TEST_F(Heron, PicturePropertiesThroughTheDriver)
{
  // The three numbers are minimum, maximum and current value, in that order; deviceProperty
  // answers with the value first.
  heron->setProperty(1, {-10, 90, 33});
  heron->setProperty(2, {0, 200, 150});
  heron->setProperty(3, {-5, 5, -2});
  heron->setProperty(4, {1, 99, 50});
  buildCapture(settings(1, 1), file("cap.mpg"));
  struct Read {
    long id;
    bool ok;
    long value, minimum, maximum;
  };
  // The input byte and property 5 count in opposite directions: byte 1 reads as value 2 and byte 2
  // as value 1.
  heron->setInputByte(1);
  // Property 5 has the fixed answer 3 and -1 for its range. Properties 6 and 7 cannot be read,
  // although 6 can be written, as the table of writes further down shows.
  const Read reads[] = {{1, true, 33, -10, 90}, {2, true, 150, 0, 200}, {3, true, -2, -5, 5},
                        {4, true, 50, 1, 99},   {5, true, 2, 3, -1},     {6, false, 0, 0, 0}, {7, false, 0, 0, 0}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.id);
    long v = 0, lo = 0, hi = 0;
    EXPECT_EQ(cap->deviceProperty(r.id, v, lo, hi), r.ok);
    if (r.ok) {
      EXPECT_EQ(std::vector<long>({v, lo, hi}), std::vector<long>({r.value, r.minimum, r.maximum}));
    }
  }
  long v = 0, lo = 0, hi = 0;
  heron->setInputByte(2);
  EXPECT_TRUE(cap->deviceProperty(5, v, lo, hi));
  EXPECT_EQ(v, 1);
  // A byte other than 1 or 2 has no matching value, so the read fails instead of passing the byte
  // on.
  heron->setInputByte(3);
  EXPECT_FALSE(cap->deviceProperty(5, v, lo, hi));
  // The value itself could still be read; a failing range control alone is enough to make the
  // whole answer false.
  heron->failControl(0x222204);
  EXPECT_FALSE(cap->deviceProperty(2, v, lo, hi)) << "the range failed";
  heron->failControl(0x222204, false);

  // Writes read first and send the new value only after a good read.
  struct Write {
    // A failing code of 0 means that no control is made to fail.
    long id, value;
    uint32_t failing;
    std::vector<uint32_t> codes;
    std::vector<uint8_t> sent;
  };
  // Each row lists the read code, then the write code. Properties 1, 3 and 6 send four bytes,
  // lowest first, so -1 becomes four times 0xFF. Property 5 sends one byte with the values
  // swapped: 2 goes out as 1, and 1 as 2. Where the read fails, the write code must be absent.
  const Write writes[] = {
      {1, 77, 0, {0x222240, 0x2221C0}, {77, 0, 0, 0}},
      {3, -1, 0, {0x22224C, 0x2221CC}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {6, 12, 0, {0x222288, 0x222284}, {12, 0, 0, 0}},
      {2, 5, 0x222244, {0x222244}, {}},
      {5, 2, 0, {0x222348, 0x222358}, {1}},
      {5, 1, 0, {0x222348, 0x222358}, {2}},
      {5, 2, 0x222348, {0x222348}, {}},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(testing::Message() << "id " << w.id << " value " << w.value);
    heron->clearExchanges();
    if (w.failing) heron->failControl(w.failing);
    cap->setDeviceProperty(w.id, w.value);
    // Lifted right after the write so that the next row starts with a working device.
    if (w.failing) heron->failControl(w.failing, false);
    const auto xs = heron->exchanges();
    EXPECT_EQ(codes(xs), w.codes);
    // Only rows whose read succeeded have a second exchange; its absence in the others was already
    // checked through the codes.
    if (xs.size() == 2) {
      EXPECT_EQ(xs[1].in, w.sent);
    }
  }
  EXPECT_EQ(heron->property(1).value, 77);
  EXPECT_EQ(heron->property(6).value, 12);
  // The last row fails at its read, so the byte still comes from the row before it, where value 1
  // was sent as 2.
  EXPECT_EQ(heron->inputByte(), 2);

  // Once torn down the driver is closed: reads answer false, writes send nothing.
  cap->disconnectInternal();
  // Cleared after the disconnect, so anything sent during the teardown does not count against the
  // write below.
  heron->clearExchanges();
  EXPECT_FALSE(cap->deviceProperty(1, v, lo, hi));
  cap->setDeviceProperty(1, 5);
  EXPECT_TRUE(heron->exchanges().empty());
}

TEST_F(Heron, WithoutTheDeviceThereIsNoDriverAndNoDeviceFilter)
{
  // Removed before the build, so the path finds neither a driver to open nor a filter to add.
  RemoveSimulatedHeron();
  buildCapture(settings(1, 1), file("cap.mpg"));
  EXPECT_EQ(cap->deviceHandle, dio::kInvalidHandle);
  EXPECT_FALSE(cap->device);
  long v = 0, lo = 0, hi = 0;
  for (long id = 1; id <= 6; ++id) EXPECT_FALSE(cap->deviceProperty(id, v, lo, hi));
  // The rest is still built, and receives nothing.
  EXPECT_EQ(filterNames(graph.get()), "SmartTee,Demux,Video Renderer,Dump");
  // Puts a device back for the fixture, whose TearDown removes one.
  heron = AddSimulatedHeron();
}

// --- the writer: split sizes and file names -------------------------------------------------------------

TEST_F(Heron, SplitSizesAndTheCaptureFileReachTheWriter)
{
  // The registered factory and the writers it makes hold a pointer to this log, so the class has
  // to be unregistered before the log goes out of scope.
  standin::Log log;
  RegisterClass(kvoutside::CLSID_FerrandFrqWriter,
                [&log] { return std::make_shared<standin::Writer>(&log, kvoutside::IID_FrqWriterSettings, true); });
  struct Row {
    long split;
    std::string expected;
  };
  // A size of 0 gives the largest size, 4000000, and is not treated as a small number. Otherwise
  // the size is held to a range: 100 is raised to 150, 5000000 is lowered to 4000000, and 2000
  // passes unchanged.
  for (const Row& r : {Row{0, "SetSplitSize 4000000"}, Row{100, "SetSplitSize 150"}, Row{5000000, "SetSplitSize 4000000"},
                       Row{2000, "SetSplitSize 2000"}}) {
    log.lines.clear();
    buildCapture(settings(1, 1), file("cap.avi"), r.split);
    EXPECT_EQ(log.lines, std::vector<std::string>({"SetFileName " + file("cap.mpg").toStdString(), r.expected}));
    // Once the multi-file writer is registered it takes the place of the Dump filter seen in the
    // other capture tests.
    EXPECT_EQ(filterNames(graph.get()), "Heron,SmartTee,Demux,Video Renderer,Ferrand FRQ MultiFile Writer");
    const auto joined = connections(graph.get());
    EXPECT_NE(std::find(joined.begin(), joined.end(), "SmartTee.Capture>Ferrand FRQ MultiFile Writer.Input"),
              joined.end());
    // A later size reaches the writer at once.
    log.lines.clear();
    cap->setSplitSize(r.split);
    EXPECT_EQ(log.lines, std::vector<std::string>({r.expected}));
    // Both steps are needed before the next row, which builds a new path on the same graph and
    // expects exactly one set of filters.
    cap->disconnectInternal();
    cap.reset();
  }
  // Any extension, none, or dots in the name: the same folder and base name with ".mpg".
  const QString was = QDir::currentPath();
  // The relative name in the table is resolved against the current folder, so the test folder is
  // made current; it is set back after the loop.
  QDir::setCurrent(dir.path());
  for (const auto& [given, written] : std::vector<std::pair<QString, QString>>{
           {file("take"), file("take.mpg")},
           {file("a.b.vob"), file("a.b.mpg")},
           {"rel.m2p", file("rel.mpg")},
           // Longer than the old 260-character buffers: it stays whole.
           {file(QString("folder1234/").repeated(30) + "take.avi"), file(QString("folder1234/").repeated(30) + "take.mpg")},
       }) {
    log.lines.clear();
    buildCapture(settings(1, 1), given);
    ASSERT_FALSE(log.lines.empty());
    // The file name is the first thing the writer is told; the split size follows it.
    EXPECT_EQ(log.lines[0], "SetFileName " + written.toStdString());
    cap->disconnectInternal();
    cap.reset();
  }
  QDir::setCurrent(was);
  // Leaves later tests without the writer, since they expect Dump in its place.
  UnregisterClass(kvoutside::CLSID_FerrandFrqWriter);
}

// --- the capture graph ---------------------------------------------------------------------------------------

TEST_F(Heron, CaptureRecordsTheDeviceStreamAndShowsItsVideo)
{
  // The decoder must be available before the path is built, because its absence changes the graph:
  // there would be no demultiplexer video pin either.
  HeronStandIn spindle("spindle", heronstandin::VideoDecoder);
  ASSERT_TRUE(spindle.ok());
  f = std::make_unique<KVGraphFactory>();
  f->buildGraph(0, &widget, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Has to come before buildPath, which sends the values to the driver. The two ones select type 1
  // and standard 1, which is where the 352 by 240 and the 1150000 checked below come from.
  f->setEncoderSettings(0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const QString out = file("take.avi");
  // Path number 10 selects capture. The name is given with ".avi" on purpose: the recording must
  // end up in take.mpg.
  f->buildPath(10, "Heron MPEG", "", out);
  KVHeronCapPath* p = f->heronCapturePath;
  ASSERT_TRUE(p);
  EXPECT_EQ(f->currentPath, static_cast<KVFilterBase*>(p));
  EXPECT_EQ(spindle.calls(), std::vector<std::string>({"SetOptions 20 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"}));
  EXPECT_EQ(filterNames(f->graph), "Heron,SmartTee,Demux,KV MPEG Video Dec,Video Renderer,Dump");
  EXPECT_EQ(connections(f->graph),
            std::vector<std::string>({"Heron.Capture>SmartTee.Input", "SmartTee.Capture>Dump.Input",
                                      "SmartTee.Preview>Demux.MPEG-2 Stream", "Demux.Video>KV MPEG Video Dec.In",
                                      "KV MPEG Video Dec.Out>Video Renderer.Input"}));
  // The video pin: stream 0xE0 as a program elementary stream, NTSC MPEG-1 size.
  std::vector<StreamIdMapping> map;
  ASSERT_TRUE(p->videoStreamMap);
  p->videoStreamMap->EnumStreamIdMap(&map);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(std::vector<unsigned long>({map[0].streamId, map[0].content, map[0].filterValue}),
            std::vector<unsigned long>({0xE0, 1, 0}));
  MediaType mt;
  ASSERT_EQ(p->demuxVideoOut->ConnectionMediaType(&mt), S_OK);
  Mpeg2VideoInfo info;
  ASSERT_TRUE(mt.getFormat(&info));
  EXPECT_TRUE(mt.formattype == FORMAT_MPEG2Video && mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO);
  // In units of 100 nanoseconds: 10000000 / 333667 is about 29.97 frames a second.
  EXPECT_EQ(info.hdr.AvgTimePerFrame, 333667);
  EXPECT_EQ(std::vector<long>({info.hdr.rcSource.right, info.hdr.rcSource.bottom, info.hdr.bmiHeader.biWidth,
                               info.hdr.bmiHeader.biHeight, long(info.hdr.dwBitRate)}),
            std::vector<long>({352, 240, 352, 240, 1150000}));
  EXPECT_EQ(std::vector<uint32_t>({info.hdr.dwPictAspectRatioX, info.hdr.dwPictAspectRatioY, info.dwProfile, info.dwLevel}),
            std::vector<uint32_t>({4, 3, 2, 2}));

  // Running with only the preview flowing.
  long s = -1;
  // Building a capture path already starts the graph: state 2 is running and 0 is stopped.
  f->graphState(&s);
  EXPECT_TRUE(s == 2) << s;
  EXPECT_EQ(std::vector<int>({p->captureOn, p->previewOn}), std::vector<int>({0, 1}));
  auto* renderer = static_cast<Filter*>(p->renderer);
  // Waiting for three shown pictures rather than one makes sure that the preview really moves
  // along before it is captured.
  ASSERT_TRUE(runUntil([&] { return VideoRendererCounts(renderer).shown >= 3; })) << "no preview";
  screenshot("heron_capture_preview.png");
  const QImage shot = widget.grab().toImage();
  // Two points on the same row, far apart, must differ in colour; a blank or single-colour picture
  // would fail.
  EXPECT_NE(shot.pixel(40, 120), shot.pixel(280, 120)) << "colour bars, not a plain picture";
  // The device delivers data for the preview before capture is on. This count separates that part
  // from what may be in the file.
  const int64_t beforeCapture = heron->delivered();
  EXPECT_GT(beforeCapture, 0);
  // Recording starts without a rebuild.
  f->startCapture();
  EXPECT_EQ(p->captureOn, 1);
  // Another 200000 bytes must pass after the start, which leaves ample room above the 100000 that
  // the file is required to exceed.
  const int64_t goal = beforeCapture + 200000;
  ASSERT_TRUE(runUntil([&] { return heron->delivered() > goal; }));
  // The graph is stopped and the path removed before the file is measured and probed, so nothing
  // is still writing to it.
  f->stopGraph();
  f->teardownPath();
  EXPECT_FALSE(f->heronCapturePath || f->currentPath);
  EXPECT_EQ(filterNames(f->graph), "");
  EXPECT_FALSE(heron->driverOpen());

  const QString mpg = file("take.mpg");
  ASSERT_TRUE(QFileInfo(mpg).size() > 100000) << QFileInfo(mpg).size();
  // Only what the device delivered once capture was on.
  EXPECT_LE(QFileInfo(mpg).size(), heron->delivered() - beforeCapture);
  EXPECT_EQ(command::run("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " + q(mpg)), "mpeg\n");
  EXPECT_EQ(probe(mpg, "v:0", "codec_name,width,height"), "mpeg2video\n352\n240");
  EXPECT_EQ(probe(mpg, "a:0", "codec_name,sample_rate"), "mp2\n48000");
  EXPECT_FALSE(QFileInfo::exists(out)) << "only the .mpg is written";
}

TEST_F(Heron, PalCaptureWithoutDecoderLeavesThePreviewDark)
{
  // No decoder file: no video pin, and capture is unaffected.
  buildCapture(settings(3, 2), file("pal.mpg"));
  EXPECT_EQ(filterNames(graph.get()), "Heron,SmartTee,Demux,Video Renderer,Dump");
  EXPECT_FALSE(cap->demuxVideoOut);
  EXPECT_EQ(connections(graph.get()),
            std::vector<std::string>({"Heron.Capture>SmartTee.Input", "SmartTee.Capture>Dump.Input",
                                      "SmartTee.Preview>Demux.MPEG-2 Stream"}));
  const auto block = heron->encoderBlock();
  EXPECT_EQ(std::vector<uint32_t>({block[1], block[2], block[3], block[6]}), std::vector<uint32_t>({0x40, 720, 576, 12}));
  // 1 and 0 switch capture on and preview off. The 7 and 9 that follow change the stored flags,
  // but the stream controls must still report 1 and 0 afterwards.
  cap->setStreams(1, 0);
  // Other values are only stored.
  cap->setStreams(7, 9);
  EXPECT_EQ(std::vector<int>({cap->captureOn, cap->previewOn}), std::vector<int>({7, 9}));
  long flowing = -1;
  ASSERT_TRUE(cap->captureControl && cap->previewControl);
  cap->captureControl->GetInfo(&flowing);
  EXPECT_EQ(flowing, 1);
  cap->previewControl->GetInfo(&flowing);
  EXPECT_EQ(flowing, 0);
  graph->setGraphState(2);
  ASSERT_TRUE(runUntil([&] { return heron->delivered() > 100000; }));
  graph->setGraphState(0);
  // Called twice on purpose: a second disconnect must do no harm. The fixture relies on this too,
  // as it disconnects any path a test left behind.
  cap->disconnectInternal();
  cap->disconnectInternal();
  EXPECT_EQ(filterNames(graph.get()), "");
  EXPECT_EQ(probe(file("pal.mpg"), "v:0", "codec_name,width,height,r_frame_rate"), "mpeg2video\n720\n576\n25/1");
}

TEST_F(Heron, ADecoderWhoseSettingsThrowLeavesTheRestToBeBuilt)
{
  HeronStandIn spindle("spindle", heronstandin::VideoDecoder | heronstandin::SettingsThrow);
  ASSERT_TRUE(spindle.ok());
  buildCapture(settings(1, 1), file("cap.mpg"));
  // One recorded call shows that the settings were attempted, so the exception really was raised
  // during this build.
  EXPECT_EQ(spindle.calls().size(), 1u);
  EXPECT_EQ(filterNames(graph.get()), "Heron,SmartTee,Demux,KV MPEG Video Dec,Video Renderer,Dump");
  // The connections after the failed settings are still made: the decoder's output has a peer.
  EXPECT_TRUE(cap->decoderOut && cap->decoderOut->ConnectedTo());
}

// --- the playback graph ------------------------------------------------------------------------------------

TEST_F(Heron, PlaybackTakesTheFileToTheDeviceAndThePreview)
{
  const QString source = mpegFile("play.mpg");
  ASSERT_TRUE(QFileInfo(source).size() > 0);
  HeronStandIn spindle("spindle", heronstandin::VideoDecoder | heronstandin::AudioDecoder);
  HeronStandIn gantry("gantry", heronstandin::Splitter);
  ASSERT_TRUE(spindle.ok() && gantry.ok());
  // Must exist before the build, because the messages counted below are traced while the path is
  // put together.
  TraceLines trace;
  f = std::make_unique<KVGraphFactory>();
  f->buildGraph(0, &widget, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Path number 11 selects playback; the source goes in the third argument, where capture leaves
  // it empty.
  f->buildPath(11, "Heron MPEG", source, "");
  KVHeronPBPath* p = f->heronPlaybackPath;
  ASSERT_TRUE(p);
  EXPECT_EQ(trace.count("PROB: no FRQSource filter found, trying AsyncReader instead"), 1);
  EXPECT_EQ(trace.count("PROB: KVSplit has no 'Audio' pin, trying 'LPCM' instead"), 0);
  EXPECT_EQ(filterNames(f->graph), "Async File Reader,KV MPEG Splitter,VideoTee,AudioTee,KV MPEG Video Decoder,"
                                   "Video Renderer,KV MPEG Audio Decoder,ACM Wrapper,Heron XFormDeadCafe,Heron Muxer,Heron");
  const std::vector<std::string> joined = connections(f->graph);
  // The audio decoder's pin names are taken from the path itself instead of being fixed here. The
  // "?" keeps a missing pin from being dereferenced and makes the comparison below fail with a
  // readable text.
  const std::string decoderIn = p->audioDecoderIn ? p->audioDecoderIn->Name() : "?";
  const std::string decoderOut = p->audioDecoderOut ? p->audioDecoderOut->Name() : "?";
  std::vector<std::string> expected = {
      "Async File Reader.Output>KV MPEG Splitter.Input",
      "KV MPEG Splitter.Video>VideoTee.Input",
      "KV MPEG Splitter.Audio>AudioTee.Input",
      "VideoTee.Output1>KV MPEG Video Decoder.In",
      "VideoTee.Output2>Heron XFormDeadCafe.Video In",
      "AudioTee.Output1>KV MPEG Audio Decoder." + decoderIn,
      "KV MPEG Video Decoder.Out>Video Renderer.Input",
      "KV MPEG Audio Decoder." + decoderOut + ">ACM Wrapper.Input",
      "ACM Wrapper.Output>Heron XFormDeadCafe.Audio In",
      "Heron XFormDeadCafe.Audio Out>Heron Muxer.Audio In",
      "Heron XFormDeadCafe.Video Out>Heron Muxer.Video In",
      "Heron Muxer.Out>Heron.Playback",
  };
  // Sorted, because the set of connections matters here and not the order in which they are
  // listed.
  std::vector<std::string> sortedJoined = joined, sortedExpected = expected;
  std::sort(sortedJoined.begin(), sortedJoined.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(sortedJoined, sortedExpected);
  // Left stopped with both flags on.
  long s = -1;
  // Unlike the capture path, playback is not started by the build; the test has to run the graph
  // itself.
  f->graphState(&s);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(std::vector<int>({p->captureOn, p->previewOn}), std::vector<int>({1, 1}));

  f->setGraphState(2);
  auto* renderer = static_cast<Filter*>(p->renderer);
  // The expected video is cut out of the same file by copying the stream without encoding it
  // again, so it can be compared with the device's input byte by byte.
  const std::string es = command::run("ffmpeg -v error -i " + q(source) + " -map 0:v -c copy -f mpeg2video -");
  ASSERT_FALSE(es.empty());
  // Waits for the full length of the video, since stopping earlier would leave the byte comparison
  // below with only part of the stream.
  ASSERT_TRUE(waitFor([&] { return heron->deviceVideo().total >= int64_t(es.size()) && heron->deviceAudio().total > 0; }))
      << heron->deviceVideo().total << " of " << es.size();
  EXPECT_TRUE(waitFor([&] { return VideoRendererCounts(renderer).shown >= 1; })) << "no preview";
  screenshot("heron_playback_preview.png");
  f->stopGraph();
  // Sound on the transform's first input, the untouched video on its second.
  const SimulatedHeron::Arrival audio = heron->transformInput(0), video = heron->transformInput(1);
  EXPECT_TRUE(audio.type.majortype == MEDIATYPE_Audio && audio.type.subtype == MEDIASUBTYPE_PCM);
  EXPECT_TRUE(video.type.majortype == MEDIATYPE_Video && video.type.subtype == MEDIASUBTYPE_MPEG2_VIDEO);
  // Compared as a plain truth value, so a failure prints the two sizes and not the whole contents.
  EXPECT_TRUE(video.bytes == std::vector<uint8_t>(es.begin(), es.end())) << video.bytes.size() << " " << es.size();
  // What arrives at the device equals what entered the transform, so neither the transform nor the
  // multiplexer altered the data.
  EXPECT_EQ(heron->deviceVideo().bytes, video.bytes);
  EXPECT_EQ(heron->deviceAudio().bytes, audio.bytes);
  WaveFormatEx wf;
  ASSERT_TRUE(audio.type.getFormat(&wf));
  EXPECT_EQ(wf.nSamplesPerSec, 48000u);
  // Two bytes a sample at 48000 samples a second, of which eight tenths are required: with two
  // channels, 48000 * 2 * 2 * 8 / 10 = 153600 bytes.
  EXPECT_GE(audio.total, int64_t(48000 * 2 * wf.nChannels * 8 / 10)) << "about a second of sound";

  f->teardownPath();
  EXPECT_EQ(filterNames(f->graph), "");
  EXPECT_FALSE(f->heronPlaybackPath || f->currentPath);
}

TEST_F(Heron, PlaybackFallsBackToLpcmAndCutsTheChainAtMissingDeviceFilters)
{
  const QString source = mpegFile("lpcm.mpg", "176x144", 10);
  HeronStandIn spindle("spindle", heronstandin::VideoDecoder | heronstandin::AudioDecoder);
  // The second flag makes the splitter offer its sound on a pin called "LPCM" in place of "Audio".
  HeronStandIn gantry("gantry", heronstandin::Splitter | heronstandin::SplitterLpcm);
  ASSERT_TRUE(spindle.ok() && gantry.ok());
  TraceLines trace;
  // Has to happen before the path is built, so that it finds none of the three device filters.
  RemoveSimulatedHeron(); // no transform, muxer or device
  heron.reset();
  makeGraph();
  pb = std::make_unique<KVHeronPBPath>(graph.get());
  pb->setSourceFile(source);
  pb->setPreviewWidget(&widget);
  pb->connectInternal();
  EXPECT_EQ(trace.count("PROB: KVSplit has no 'Audio' pin, trying 'LPCM' instead"), 1);
  EXPECT_EQ(filterNames(graph.get()), "Async File Reader,KV MPEG Splitter,VideoTee,AudioTee,KV MPEG Video Decoder,"
                                      "Video Renderer,KV MPEG Audio Decoder,ACM Wrapper");
  const std::vector<std::string> joined = connections(graph.get());
  EXPECT_NE(std::find(joined.begin(), joined.end(), "KV MPEG Splitter.LPCM>AudioTee.Input"), joined.end());
  // The complete graph has twelve connections. The five missing here are the two into the
  // transform, the two from it to the multiplexer, and the one from there to the device.
  EXPECT_EQ(joined.size(), 7u) << "no pin leads towards the device";
  graph->setGraphState(2);
  EXPECT_TRUE(waitFor([&] { return VideoRendererCounts(static_cast<Filter*>(pb->renderer)).shown >= 1; }))
      << "the preview still plays";
  graph->setGraphState(0);
  pb->disconnectInternal();
  pb->disconnectInternal();
  EXPECT_EQ(filterNames(graph.get()), "");
  // Gives the fixture a device again, which TearDown then removes.
  heron = AddSimulatedHeron();
}

// The multi-file reader, when there, reads the file by its whole native name.
class FrqReader : public FileSource, public IFileSourceFilter {
public:
  // Starts with an empty path; the real one arrives through Load. The log belongs to the test and
  // must outlive the reader.
  explicit FrqReader(standin::Log* log) : FileSource(std::string()), m_log(log) {}
  // The name is logged exactly as received, before it is used, so the test can see whether the
  // path altered it. The media type is ignored.
  HRESULT Load(const std::string& name, const MediaType*) override
  {
    m_log->add("Load " + name);
    return setPath(name);
  }
  // Answers with the path set by Load and leaves the media type untouched.
  HRESULT GetCurFile(std::string* name, MediaType*) override
  {
    *name = path();
    return S_OK;
  }

private:
  standin::Log* m_log;
};

TEST_F(Heron, PlaybackReadsThroughTheMultiFileReaderWhenItIsThere)
{
  const QString source = mpegFile("frq.mpg", "176x144", 5);
  standin::Log log;
  // Registered before the build, because the path looks for this reader first and turns to the
  // Async File Reader only when there is none.
  RegisterClass(kvheron::CLSID_FerrandFrqReader, [&log] { return std::make_shared<FrqReader>(&log); });
  TraceLines trace;
  makeGraph();
  pb = std::make_unique<KVHeronPBPath>(graph.get());
  pb->setSourceFile(source);
  pb->connectInternal();
  EXPECT_EQ(trace.count("PROB: no FRQSource filter found, trying AsyncReader instead"), 0);
  EXPECT_EQ(log.lines, std::vector<std::string>({"Load " + source.toStdString()}));
  const std::string names = filterNames(graph.get());
  // Only the first filter is of interest: the text up to the first comma.
  EXPECT_EQ(names.substr(0, names.find(',')), "Ferrand FRQ MultiFile Reader");
  pb->disconnectInternal();
  EXPECT_EQ(filterNames(graph.get()), "");
  // Otherwise the reader would stay registered with a pointer to a log that is gone, and other
  // tests would no longer see the fallback.
  UnregisterClass(kvheron::CLSID_FerrandFrqReader);
}

TEST_F(Heron, PlaybackWithoutASourceNameStillBuilds)
{
  makeGraph();
  pb = std::make_unique<KVHeronPBPath>(graph.get());
  pb->connectInternal();
  ASSERT_TRUE(pb->fileSource);
  // A starting value other than empty proves that GetCurFile really wrote the empty name.
  std::string name = "unset";
  pb->fileSource->GetCurFile(&name, nullptr);
  EXPECT_EQ(name, "");
  EXPECT_EQ(filterNames(graph.get()),
            "Async File Reader,VideoTee,AudioTee,Video Renderer,ACM Wrapper,Heron XFormDeadCafe,Heron Muxer,Heron");
  // Only the muxer's output, whose type needs no input, reaches the device.
  EXPECT_EQ(connections(graph.get()), std::vector<std::string>({"Heron Muxer.Out>Heron.Playback"}));
  // As with capture, disconnecting a second time must change nothing.
  pb->disconnectInternal();
  pb->disconnectInternal();
  EXPECT_EQ(filterNames(graph.get()), "");
}

TEST_F(Heron, FactoryAnswersDevicePropertiesThroughTheCapturePath)
{
  f = std::make_unique<KVGraphFactory>();
  long v = 0, lo = 0, hi = 0;
  // Asked before there is even a graph: the factory must answer false and not reach for a path.
  EXPECT_FALSE(f->deviceProperty(1, v, lo, hi)) << "no path";
  f->buildGraph(0, &widget, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  f->buildPath(10, "", "", file("x.mpg"));
  ASSERT_TRUE(f->heronCapturePath);
  // Set after the path was built, so the answer below must come from the driver at the time of the
  // call and not from values kept during the build.
  heron->setProperty(4, {0, 100, 42});
  EXPECT_TRUE(f->deviceProperty(4, v, lo, hi));
  EXPECT_EQ(std::vector<long>({v, lo, hi}), std::vector<long>({42, 0, 100}));
  f->setDeviceProperty(4, 60);
  EXPECT_EQ(heron->property(4).value, 60);
  // Tearing down the whole graph also ends the path: the driver is closed, and the factory answers
  // false again as it did at the start.
  f->teardownGraph();
  EXPECT_FALSE(heron->driverOpen());
  EXPECT_FALSE(f->deviceProperty(4, v, lo, hi));
}

} // namespace
