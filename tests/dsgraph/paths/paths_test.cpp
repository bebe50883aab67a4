// The partial and whole paths over the simulated camcorder: built and torn
// down again and again without a filter left behind, a playback path whose
// file is missing, the reference clock a device path chooses, and setters
// that reach only the members that are there.
#include "kvpaths.h"
#include "pathsfixture.h"

using namespace dvt;

namespace {

class Paths : public PathsTest {
protected:
  static int connectedPins(KVGraphBase* g)
  {
    int n = 0;
    for (const FilterPtr& f : g->graph->Filters())
      for (int i = 0; i < f->GetPinCount(); ++i) n += f->GetPin(i)->ConnectedTo() ? 1 : 0;
    return n;
  }
};

} // namespace

TEST_F(Paths, CapturePathBuildsAndTearsDownTwiceLeavingNoFilters)
{
  auto cam = addCamcorder();
  makeGraph();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    KVWDMCapturePath path(graph.get());
    EXPECT_EQ(path.objectName(), "dshow wdm to file capture path");
    EXPECT_EQ(path.output->objectName(), "dshow file output partial path");
    path.setDeviceName(kCamName);
    path.setSinkFile(file("round.avi"));
    path.setPreviewWidget(&widget);
    path.connectInternal();
    // The camcorder's interleaved DV goes to the file as it comes.
    EXPECT_EQ(filterNames(graph.get()),
              std::string("WDM Capture,SmartTee iavs,DV Split,DV Video Dec,Video Renderer,DV Split Writer"));
    ASSERT_TRUE(path.output->sink->writer && path.output->preview->renderer && path.source->outPin0);
    // The factory tears down twice: the second run finds nothing to undo.
    path.disconnectInternal();
    EXPECT_EQ(filterNames(graph.get()), "");
    path.disconnectInternal();
    EXPECT_EQ(filterNames(graph.get()), "");
    EXPECT_FALSE(path.source->device || path.source->outPin0 || path.output->tee->teeA ||
                 path.output->preview->renderer || path.output->sink->writer);
  }
}

TEST_F(Paths, PlaybackPathWithAMissingFileBuildsWithNothingDownstream)
{
  auto cam = addCamcorder();
  makeGraph();
  KVWDMPlaybackPath path(graph.get());
  EXPECT_EQ(path.objectName(), "dshow file to wdm playback path");
  EXPECT_EQ(path.output->objectName(), "dshow wdm output partial path");
  path.setSourceFile(file("not-there.avi"));
  path.setDeviceName(kCamName);
  path.setPreviewWidget(&widget);
  path.connectInternal();
  EXPECT_TRUE(path.source->fileName.isEmpty());
  // The reader holds no file; no pin of the graph is connected.
  EXPECT_FALSE(path.source->outPin0);
  EXPECT_EQ(connectedPins(graph.get()), 0);
  // The device is opened, but no stream reaches it.
  EXPECT_TRUE(path.output->device->device);
  EXPECT_FALSE(path.output->device->inPin0);
  graph->setGraphState(2);
  EXPECT_EQ(graph->state(), 2);
  graph->setGraphState(0);
  path.disconnectInternal();
  path.disconnectInternal();
  EXPECT_EQ(filterNames(graph.get()), "");
}

// Only a device of the DV class clocks the graph: the capture path's source,
// the playback path's target.
TEST_F(Paths, ADvDeviceBecomesTheReferenceClockAnotherDeviceLeavesTheDefault)
{
  addCamcorder();
  // A device with a clock of its own whose name does not make it DV.
  SimulatedDevice other = SimulatedCamcorderDevice(std::make_shared<SimulatedCamcorder>(), "@device:sim:webcam");
  other.friendlyName = "Desk Camera";
  AddSimulatedDevice(other);
  makeGraph();
  const void* before = syncSource(graph.get());
  {
    KVWDMCapturePath path(graph.get());
    path.setDeviceName("@device:sim:webcam");
    path.setSinkFile(file("other.avi"));
    path.connectInternal();
    ASSERT_TRUE(path.source->device);
    EXPECT_EQ(path.source->deviceClass & KVClassDV, 0);
    ASSERT_TRUE(clockOf(graph.get(), path.source->device));
    EXPECT_EQ(syncSource(graph.get()), before);
    path.disconnectInternal();
  }
  {
    KVWDMCapturePath path(graph.get());
    path.setDeviceName(kCamName);
    path.setSinkFile(file("dv.avi"));
    path.connectInternal();
    ASSERT_TRUE(path.source->device);
    EXPECT_EQ(syncSource(graph.get()), clockOf(graph.get(), path.source->device));
    path.disconnectInternal();
  }
  graph->destroyGraph();
  graph->createGraph();
  {
    KVWDMPlaybackPath path(graph.get());
    path.setSourceFile(material().type2Avi);
    path.setDeviceName(kCamName);
    path.connectInternal();
    ASSERT_TRUE(path.output->device->device && path.output->device->inPin0);
    EXPECT_EQ(syncSource(graph.get()), clockOf(graph.get(), path.output->device->device));
    path.disconnectInternal();
  }
}

// Every setter of a partial path, and of the whole paths over them, reaches
// its member; with the members gone each does nothing.
TEST_F(Paths, SettersReachOnlyTheMembersThatExist)
{
  addCamcorder();
  makeGraph();
  const QString src = material().type2Avi;
  {
    KVWDMCapturePath cap(graph.get());
    cap.setDeviceName(kCamName);
    cap.setSinkFile(file("c.avi"));
    cap.setSplitSize(300);
    cap.setSceneSplit(false);
    cap.setPreviewWidget(&widget);
    EXPECT_EQ(cap.source->deviceName, kCamName);
    EXPECT_EQ(cap.output->sink->fileName, file("c.avi"));
    EXPECT_EQ(cap.output->sink->splitSize, 300);
    EXPECT_FALSE(cap.output->sink->sceneSplit);
    EXPECT_EQ(cap.output->preview->widget, &widget);
  }
  {
    KVWDMPlaybackPath play(graph.get());
    play.setSourceFile(src);
    play.setDeviceName(kCamName);
    play.setPreviewWidget(&widget);
    EXPECT_EQ(play.source->fileName, src);
    EXPECT_EQ(play.output->device->deviceName, kCamName);
    EXPECT_EQ(play.output->preview->widget, &widget);
  }
  {
    KVFile2FilePath conv(graph.get());
    EXPECT_EQ(conv.objectName(), "dshow file to file path");
    conv.setSourceFile(src);
    conv.setSinkFile(file("f.avi"));
    conv.setPreviewWidget(&widget);
    EXPECT_EQ(conv.source->fileName, src);
    EXPECT_EQ(conv.output->sink->fileName, file("f.avi"));
    EXPECT_EQ(conv.output->preview->widget, &widget);
  }
  // Both kinds of partial path with their members gone, and whole paths
  // without their output or source.
  WindowSide side;
  KVFileOutputPath fileOut(graph.get(), nullptr, -1);
  fileOut.tee.reset();
  fileOut.preview.reset();
  fileOut.sink.reset();
  fileOut.setStreamControl(1, 1);
  fileOut.setPreviewWidget(&widget);
  fileOut.setSinkFile(file("x.avi"));
  fileOut.setSplitSize(1);
  fileOut.setSceneSplit(true);
  fileOut.createFilters();
  fileOut.connectInputs();
  fileOut.connectInternal();
  EXPECT_EQ(fileOut.inputPin(0), nullptr);
  fileOut.disconnectInternal();
  fileOut.disconnectInputs();
  fileOut.releaseInputPins();
  fileOut.destroyFilters();
  KVWDMOutputPath devOut(graph.get(), nullptr, -1);
  devOut.tee.reset();
  devOut.preview.reset();
  devOut.device.reset();
  devOut.setStreamControl(1, 1);
  devOut.setPreviewWidget(&widget);
  devOut.setDeviceName(kCamName);
  devOut.connectSetState(&side, SIGNAL(command(long, long)));
  devOut.connectStateChanged(&side, SLOT(state(long, long)));
  devOut.connectTimecodeChanged(&side, SLOT(timecode(long)));
  devOut.connectInternal();
  EXPECT_EQ(devOut.inputPin(0), nullptr);
  devOut.disconnectInternal();
  KVWDMCapturePath cap(graph.get());
  cap.output.reset();
  cap.source.reset();
  cap.setDeviceName(kCamName);
  cap.setSinkFile(file("y.avi"));
  cap.setStreamControl(0, 1);
  cap.connectSetState(&side, SIGNAL(command(long, long)));
  cap.connectInternal();
  cap.disconnectInternal();
  KVWDMPlaybackPath play(graph.get());
  play.output.reset();
  play.source.reset();
  play.setSourceFile(src);
  play.setDeviceName(kCamName);
  play.connectInternal();
  play.disconnectInternal();
  EXPECT_EQ(filterNames(graph.get()), "");
}
