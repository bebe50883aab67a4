// The file source, smart tee, file sink and preview nodes.
#include "kvstreamfilters.h"

#include "kvgraphbase.h"
#include "kvhelpers.h"

#include "klvideorenderer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWidget>

using namespace fg;


using namespace kvoutside;

namespace {

// The last extension, lower-cased.
QString extensionOf(const QString& name) { return QFileInfo(name).suffix().toLower(); }

// Outside filters hand over names the way the system writes them.
std::string nativeName(const QString& name) { return QDir::toNativeSeparators(name).toStdString(); }

} // namespace

// --- file source ----------------------------------------------------------------------------

KVFileSourceFilter::KVFileSourceFilter(KVGraphBase* g) : KVFilterBase(g, QStringLiteral("dshow file source filter")) {}

// A name that does not exist is dropped without an error, and the name set earlier stays in force.
void KVFileSourceFilter::setSourceFile(const QString& name)
{
  if (QFile::exists(name)) fileName = name;
}

// Both pins are null until findOutputPins has run, and the second stays null for a file without a
// separate sound stream.
IPin* KVFileSourceFilter::outputPin(int n) { return n == 0 ? outPin0 : n == 1 ? outPin1 : nullptr; }

// Chooses the reader by the file's extension. Nothing is opened yet: connectInternal loads the
// file, so a change of fileName made here still takes effect.
void KVFileSourceFilter::createFilters()
{
  if (extensionOf(fileName) == QLatin1String("frx")) {
    const HRESULT hr = graph->addFilterFromFile(&reader, &readerModule, QStringLiteral("tressel.Ax"), CLSID_Tressel,
                                                QStringLiteral("KV MultiFile Reader"));
    // The pointer is checked as well as the result, so a call that succeeds without giving a
    // filter also leads to the next reader.
    if (failed(hr) || !reader) {
      const HRESULT frx =
          graph->addFilterByClsid(&reader, CLSID_FerrandFrxReader, QStringLiteral("Ferrand FRX MultiFile Reader"));
      if (failed(frx) || !reader) {
        // Without a multi-file reader the parts are read as one AVI file.
        fileName = fileWithExtension(fileName, QStringLiteral("avi"));
        graph->addFilterByClsid(&reader, CLSID_AsyncReader, QStringLiteral("Async File Reader"));
      }
    }
  } else {
    graph->addFilterByClsid(&reader, CLSID_AsyncReader, QStringLiteral("Async File Reader"));
  }
  // The loading interface is asked of whichever reader was found; if there is none,
  // connectInternal skips the load.
  if (reader) graph->queryInterface(&fileSource, reader, IID_IFileSourceFilter);
  graph->addFilterByClsid(&splitter, CLSID_AviSplitter, QStringLiteral("AVI Split"));
}

void KVFileSourceFilter::connectInternal()
{
  // The file must be loaded before the pins are looked for, because the asynchronous reader has no
  // output pin until it has a file.
  if (fileSource) setLastResult(fileSource->Load(nativeName(fileName), nullptr));
  graph->findPin(&readerOut, reader, PinDirection::Output, nullptr, nullptr, true, 0);
  graph->findPin(&splitterIn, splitter, PinDirection::Input, nullptr, nullptr, true, 0);
  graph->connectPins(readerOut, splitterIn, nullptr);
}

// Must run after connectInternal: the splitter makes its output pins only once its input is
// connected and it has read the file's header. The types stored here tell the nodes downstream
// which branches to build.
void KVFileSourceFilter::findOutputPins()
{
  graph->findPin(&outPin0, splitter, PinDirection::Output, nullptr, &MEDIATYPE_Video, true, 0);
  if (outPin0) {
    outputType0 = MEDIATYPE_Video;
    // Sound is looked for only beside a plain video stream. A file with picture but no sound
    // leaves outputType1 as it was.
    graph->findPin(&outPin1, splitter, PinDirection::Output, nullptr, &MEDIATYPE_Audio, true, 0);
    if (outPin1) outputType1 = MEDIATYPE_Audio;
  } else {
    // Without a video pin the file may hold DV with picture and sound in one interleaved stream,
    // which takes the first slot alone.
    graph->findPin(&outPin0, splitter, PinDirection::Output, nullptr, &MEDIATYPE_Interleaved, true, 0);
    if (outPin0) outputType0 = MEDIATYPE_Interleaved;
  }
}

void KVFileSourceFilter::releaseOutputPins()
{
  graph->releasePin(&outPin1);
  graph->releasePin(&outPin0);
  // The types are reset together with the pins, so that a node downstream does not build a branch
  // for a stream that is gone.
  outputType0 = outputType1 = GUID_NULL;
}

void KVFileSourceFilter::disconnectInternal() { graph->disconnectAndReleasePins(&readerOut, &splitterIn); }

void KVFileSourceFilter::destroyFilters()
{
  graph->releasePin(&outPin1);
  graph->releasePin(&outPin0);
  graph->releasePin(&splitterIn);
  graph->releasePin(&readerOut);
  graph->removeFilter(&splitter);
  // The interface is released before the reader is removed, because removing it may also unload
  // the module that holds its code.
  graph->releaseInterface(&fileSource);
  graph->removeFilterAndUnload(&reader, &readerModule);
  outputType0 = outputType1 = GUID_NULL;
}

// --- smart tee -------------------------------------------------------------------------------

KVSmartTeeFilter::KVSmartTeeFilter(KVGraphBase* g, KVFilterBase* up1, long index1, KVFilterBase* up2, long index2)
    : KVFilterBase(g, QStringLiteral("dshow smart tee filter"), up1, index1, up2, index2)
{
}

IPin* KVSmartTeeFilter::inputPin(int n) { return n == 0 ? inA : n == 1 ? inB : nullptr; }

// Numbers 0 and 1 are the capture side, 2 and 3 the preview side; the even one is the first tee,
// the odd one the second. 10 and 11 are other numbers for the two preview pins.
IPin* KVSmartTeeFilter::outputPin(int n)
{
  switch (n) {
  case 0: return captureA;
  case 1: return captureB;
  case 2:
  case 10: return previewA;
  case 3:
  case 11: return previewB;
  default: return nullptr;
  }
}

// Reads the upstream types, so the upstream node must have found its output pins first. It makes
// one tee for interleaved DV, or one each for separate picture and sound.
void KVSmartTeeFilter::createFilters()
{
  if (!upstream1) return;
  // Interleaved DV carries its sound along, so one tee serves both and teeB stays null.
  if (upstream1->outputType0 == MEDIATYPE_Interleaved) {
    outputType0 = MEDIATYPE_Interleaved;
    outputType1 = GUID_NULL;
    graph->addFilterByClsid(&teeA, CLSID_SmartTee, QStringLiteral("SmartTee iavs"));
    return;
  }
  if (upstream1->outputType0 == MEDIATYPE_Video) {
    outputType0 = MEDIATYPE_Video;
    graph->addFilterByClsid(&teeA, CLSID_SmartTee, QStringLiteral("SmartTee vids"));
  }
  // The sound is judged by the second output type of upstream2, independently of whether the
  // picture got a tee.
  if (upstream2 && upstream2->outputType1 == MEDIATYPE_Audio) {
    outputType1 = MEDIATYPE_Audio;
    graph->addFilterByClsid(&teeB, CLSID_SmartTee, QStringLiteral("SmartTee auds"));
  }
}

void KVSmartTeeFilter::findInputPin(int n)
{
  if (n == 0) graph->findPin(&inA, teeA, PinDirection::Input, nullptr, nullptr, true, 0);
  if (n == 1) graph->findPin(&inB, teeB, PinDirection::Input, nullptr, nullptr, true, 0);
}

// Expects findInputPin to have run for the same number, since the pin found there is the one
// connected here.
void KVSmartTeeFilter::connectInput(int n)
{
  if (n == 0 && upstream1) graph->connectPins(upstream1->outputPin(int(upstreamIndex1)), inA, nullptr);
  if (n == 1 && upstream2) graph->connectPins(upstream2->outputPin(int(upstreamIndex2)), inB, nullptr);
}

void KVSmartTeeFilter::connectInputs()
{
  if (teeA) {
    findInputPin(0);
    connectInput(0);
  }
  if (teeB) {
    findInputPin(1);
    connectInput(1);
  }
}

void KVSmartTeeFilter::findOutputPins()
{
  if (teeA) {
    // A smart tee's first output is the capture pin and its second the preview pin, so the index
    // alone tells them apart.
    graph->findPin(&captureA, teeA, PinDirection::Output, nullptr, nullptr, true, 0);
    graph->findPin(&previewA, teeA, PinDirection::Output, nullptr, nullptr, true, 1);
  }
  if (teeB) {
    graph->findPin(&captureB, teeB, PinDirection::Output, nullptr, nullptr, true, 0);
    graph->findPin(&previewB, teeB, PinDirection::Output, nullptr, nullptr, true, 1);
  }
  // Stream control belongs to the output pins, not to the tee, so each branch gets its own switch.
  // A pin without the interface leaves a null, which switchStreams skips.
  if (captureA) graph->queryInterface(&captureControlA, captureA, IID_IAMStreamControl);
  if (captureB) graph->queryInterface(&captureControlB, captureB, IID_IAMStreamControl);
  if (previewA) graph->queryInterface(&previewControlA, previewA, IID_IAMStreamControl);
  if (previewB) graph->queryInterface(&previewControlB, previewB, IID_IAMStreamControl);
}

void KVSmartTeeFilter::releaseOutputPins()
{
  // The control interfaces were obtained from the pins and are let go before them.
  graph->releaseInterface(&captureControlA);
  graph->releaseInterface(&captureControlB);
  graph->releaseInterface(&previewControlA);
  graph->releaseInterface(&previewControlB);
  graph->releasePin(&previewB);
  graph->releasePin(&previewA);
  graph->releasePin(&captureB);
  graph->releasePin(&captureA);
}

// Needs the pins of both sides, so it has to run before releaseInputPins and before the upstream
// node releases its outputs.
void KVSmartTeeFilter::disconnectInputs()
{
  if (upstream2) graph->disconnectPins(upstream2->outputPin(int(upstreamIndex2)), inB);
  if (upstream1) graph->disconnectPins(upstream1->outputPin(int(upstreamIndex1)), inA);
}

void KVSmartTeeFilter::releaseInputPins()
{
  graph->releasePin(&inB);
  graph->releasePin(&inA);
}

void KVSmartTeeFilter::destroyFilters()
{
  releaseOutputPins();
  releaseInputPins();
  graph->removeFilter(&teeB);
  graph->removeFilter(&teeA);
  outputType0 = outputType1 = GUID_NULL;
}

void KVSmartTeeFilter::switchStreams(long value, IAMStreamControl* a, IAMStreamControl* b, HRESULT* last)
{
  // Values other than 0 and 1 leave the branch as it is, so a caller can switch one side without
  // touching the other.
  if (value != 0 && value != 1) return;
  for (IAMStreamControl* c : {a, b}) {
    // The null time in both calls means at once. Each call overwrites *last, so a failure on the
    // first pin is hidden by a success on the second.
    if (!c) continue;
    *last = setLastResult(value == 1 ? c->StartAt(nullptr, 0) : c->StopAt(nullptr, false, 0));
  }
}

// Returns the result of the last switch made, preview after capture, and S_OK when nothing was
// switched.
HRESULT KVSmartTeeFilter::setStreamControl(long captureSwitch, long previewSwitch)
{
  HRESULT last = S_OK;
  switchStreams(captureSwitch, captureControlA, captureControlB, &last);
  switchStreams(previewSwitch, previewControlA, previewControlB, &last);
  return last;
}

// --- file sink --------------------------------------------------------------------------------

KVFileSinkFilter::KVFileSinkFilter(KVGraphBase* g, KVFilterBase* up1, long index1, KVFilterBase* up2, long index2)
    : KVFilterBase(g, QStringLiteral("dshow file sink filter"), up1, index1, up2, index2)
{
}

void KVFileSinkFilter::setSinkFile(const QString& name) { fileName = name; }

// Brings the size into the range 150 to 4000000 and stores it back, so the member itself changes.
// 0 becomes 4000000, 100 becomes 150 and 5000000 becomes 4000000.
long KVFileSinkFilter::clampedSplitSize()
{
  if (splitSize == 0 || splitSize > 4000000)
    splitSize = 4000000;
  else if (splitSize < 150)
    splitSize = 150;
  return splitSize;
}

// Reaches a running FRX or DV split writer at once. The FRQ and scene split writers are given the
// size when they are created, so for them a later change waits for the next createFilters.
void KVFileSinkFilter::setSplitSize(long size)
{
  splitSize = size;
  clampedSplitSize();
  if (frxSettings) setLastResult(frxSettings->SetSplitSize(splitSize));
  tellDvSplitWriter();
}

// Only the DV split writer hears of a change while it exists; the outside scene split writer is
// given the flag when it is created.
void KVFileSinkFilter::setSceneSplit(bool on)
{
  sceneSplit = on;
  tellDvSplitWriter();
}

// Sends both settings together, whichever changed. The size is widened to 64 bits before the
// multiplication, because 4000000 * 1024 = 4096000000 does not fit a signed 32-bit integer.
void KVFileSinkFilter::tellDvSplitWriter()
{
  if (!dvSplitSettings) return;
  // The split size counts kilobytes.
  setLastResult(dvSplitSettings->SetSplitBytes(int64_t(clampedSplitSize()) * 1024));
  setLastResult(dvSplitSettings->SetSceneSplit(sceneSplit));
}

// Answers from one of three sources: a live DV split writer, a live writer that reports its take,
// or the copy destroyFilters kept. It can therefore be called both before and after the filters
// are gone.
QStringList KVFileSinkFilter::writtenFiles(bool* incomplete, QStringList* notes) const
{
  // The kept values are filled in first, and the live writers below replace them where they have
  // an answer.
  if (incomplete) *incomplete = writeIncomplete;
  if (notes) *notes = writtenNotes;
  QStringList out;
  if (dvSplitSettings) {
    std::vector<std::string> files, told;
    const HRESULT hr = dvSplitSettings->GetFiles(&files);
    // Any result but S_OK counts as incomplete, other success codes such as S_FALSE included, and
    // the files listed are still returned.
    if (incomplete) *incomplete = hr != S_OK;
    for (const std::string& f : files) out << QString::fromStdString(f);
    if (notes && dvSplitSettings->GetNotes(&told) == S_OK) {
      notes->clear();
      for (const std::string& n : told) *notes << QString::fromStdString(n);
    }
    return out;
  }
  CaptureFileResult result;
  if (!takeResult || takeResult->GetResult(&result) != S_OK) return written;
  // A write that failed, the stop's last one included, leaves the take
  // short of what was sent: the user must learn it, whatever was kept.
  if (incomplete) *incomplete = result.writeFailed || result.unfinished;
  // A take that was not kept gives an empty list, while the incomplete flag and the note are still
  // handed over.
  if (result.kept) out << QString::fromStdString(result.file);
  if (notes) {
    notes->clear();
    if (!result.note.empty()) *notes << QString::fromStdString(result.note);
  }
  return out;
}

IPin* KVFileSinkFilter::inputPin(int n) { return n == 0 ? inPin0 : n == 1 ? inPin1 : nullptr; }

// Can be called by several tries in a row: a multiplexer made for a writer that was not found is
// used again for the next one.
void KVFileSinkFilter::ensureAviMux()
{
  if (!aviMux) graph->addFilterByClsid(&aviMux, CLSID_AviDest, QStringLiteral("AVI Mux"));
}

void KVFileSinkFilter::nameWriter()
{
  if (!writer) return;
  // The newer interface derives from the older, so fileSink can hold either. The reference passes
  // to fileSink, and destroyFilters releases it.
  IFileSinkFilter2* sink2 = nullptr;
  graph->queryInterface(&sink2, writer, IID_IFileSinkFilter2);
  if (sink2)
    fileSink = sink2;
  else
    graph->queryInterface(&fileSink, writer, IID_IFileSinkFilter);
  // An empty name is not passed on, so the writer is then left without a file.
  if (fileSink && !fileName.isEmpty()) setLastResult(fileSink->SetFileName(nativeName(fileName), nullptr));
}

// Writes the incoming stream as it is. No multiplexer is made, so findInputPin connects the branch
// to the writer itself.
void KVFileSinkFilter::tryDump()
{
  graph->addFilterFromFile(&writer, &writerModule, QStringLiteral("MSDump.Ax"), CLSID_Dump, QStringLiteral("Dump"));
  if (!writer) return;
  graph->queryInterface(&takeResult, writer, IID_ICaptureFileResult);
  nameWriter();
}

void KVFileSinkFilter::tryFrqWriter()
{
  graph->addFilterByClsid(&writer, CLSID_FerrandFrqWriter, QStringLiteral("Ferrand FRQ MultiFile Writer"));
  if (!writer) return;
  graph->queryInterface(&frqSettings, writer, IID_FrqWriterSettings);
  nameWriter();
  if (frqSettings) setLastResult(frqSettings->SetSplitSize(clampedSplitSize()));
}

void KVFileSinkFilter::trySceneSplitWriter()
{
  // The multiplexer is made before it is known whether the writer exists, and it stays if the
  // writer does not.
  ensureAviMux();
  graph->addFilterFromFile(&writer, &writerModule, QStringLiteral("baleen.Dll"), CLSID_Baleen,
                           QStringLiteral("KV DV SceneSplit MultiFile Writer"));
  if (!writer) return;
  graph->queryInterface(&sceneSettings, writer, IID_SceneSplitSettings);
  if (sceneSettings) {
    // The scene flag is passed as 35 for on and 34 for off, and the size goes through the clamp
    // first. The settings are made before the writer gets its file name.
    setLastResult(sceneSettings->SetParameter(32, sceneSplit ? 35 : 34));
    setLastResult(sceneSettings->SetParameter(48, clampedSplitSize()));
    setLastResult(sceneSettings->SetParameter(80, 1));
  }
  nameWriter();
}

void KVFileSinkFilter::tryFrxWriter()
{
  ensureAviMux();
  graph->addFilterByClsid(&writer, CLSID_FerrandFrxWriter, QStringLiteral("Ferrand FRX MultiFile Writer"));
  if (!writer) return;
  graph->queryInterface(&frxSettings, writer, IID_FrxWriterSettings);
  nameWriter();
  if (frxSettings) setLastResult(frxSettings->SetSplitSize(clampedSplitSize()));
}

// In place of the outside multi-file writers: DV frames as they come, cut
// into files by size and scene, without the multiplexer.
void KVFileSinkFilter::tryDvSplitWriter()
{
  // This writer takes only interleaved DV; for separate picture and sound it leaves writer null
  // and the next try follows.
  if (!upstream1 || upstream1->outputType0 != MEDIATYPE_Interleaved) return;
  // findInputPin prefers a multiplexer when there is one, so one left from an earlier try has to
  // go or the DV branch would be connected to it. If this writer cannot be made, tryAviFileWriter
  // makes a new multiplexer.
  graph->removeFilter(&aviMux);
  graph->addFilterByClsid(&writer, CLSID_DvSplitWriter, QStringLiteral("DV Split Writer"));
  if (!writer) return;
  graph->queryInterface(&dvSplitSettings, writer, IID_IDvSplitWriter);
  tellDvSplitWriter();
  nameWriter();
}

void KVFileSinkFilter::tryAviFileWriter()
{
  ensureAviMux();
  graph->addFilterByClsid(&writer, CLSID_FileWriter, QStringLiteral("AVI File Writer"));
  if (!writer) return;
  graph->queryInterface(&takeResult, writer, IID_ICaptureFileResult);
  nameWriter();
}

// Picks the writer by extension and tries the candidates in order until writer is set. Later steps
// look only at aviMux and writer, not at the extension.
void KVFileSinkFilter::createFilters()
{
  // Taken before the branches below change fileName, so the choice rests on the name as it was
  // set.
  const QString ext = extensionOf(fileName);
  if (ext == QLatin1String("frq")) {
    fileName = fileWithExtension(fileName, QStringLiteral("mpg"));
    tryFrqWriter();
    if (!writer) tryDump();
  } else if (ext == QLatin1String("mpg") || ext == QLatin1String("mpeg") || ext == QLatin1String("dv") ||
             ext == QLatin1String("dif")) {
    tryDump();
  } else if (ext == QLatin1String("frx")) {
    // The parts are AVI files whichever writer is found, so the name is changed before the first
    // try.
    fileName = fileWithExtension(fileName, QStringLiteral("avi"));
    trySceneSplitWriter();
    if (!writer) tryFrxWriter();
    if (!writer) tryDvSplitWriter();
    if (!writer) tryAviFileWriter();
  } else if (ext == QLatin1String("avi")) {
    // The same chain as above without the FRX writer.
    trySceneSplitWriter();
    if (!writer) tryDvSplitWriter();
    if (!writer) tryAviFileWriter();
  }
  // Also reached for an extension that is not listed, for which no writer is tried at all.
  if (!writer) kvTrace(QStringLiteral("TERMINAL: connectInternal: no file sink found after several tries"));
}

void KVFileSinkFilter::findInputPin(int n)
{
  // Writers that take no multiplexer's output take the branch on their own
  // input.
  IBaseFilter* target = aviMux ? aviMux : writer;
  if (n == 0) graph->findPin(&inPin0, target, PinDirection::Input, nullptr, nullptr, true, 0);
  if (n == 1) graph->findPin(&inPin1, target, PinDirection::Input, nullptr, nullptr, true, 0);
}

void KVFileSinkFilter::connectInput(int n)
{
  if (n == 0 && upstream1) graph->connectPins(upstream1->outputPin(int(upstreamIndex1)), inPin0, nullptr);
  if (n == 1 && upstream2) graph->connectPins(upstream2->outputPin(int(upstreamIndex2)), inPin1, nullptr);
}

// The types of the upstream nodes decide the inputs: one for interleaved DV, one or two for
// separate streams. With any other type nothing is connected.
void KVFileSinkFilter::connectInputs()
{
  if (!upstream1) return;
  if (upstream1->outputType0 == MEDIATYPE_Interleaved) {
    findInputPin(0);
    connectInput(0);
  } else if (upstream1->outputType0 == MEDIATYPE_Video) {
    findInputPin(0);
    connectInput(0);
    if (upstream2 && upstream2->outputType1 == MEDIATYPE_Audio) {
      // The second input is looked for only after the first is connected, because the AVI
      // multiplexer adds a free input pin each time its last one is taken.
      findInputPin(1);
      connectInput(1);
    }
  }
}

void KVFileSinkFilter::connectInternal()
{
  // Without a multiplexer the branch already ends at the writer, so there is nothing left to join
  // inside this node.
  if (!aviMux) return;
  graph->findPin(&muxOut, aviMux, PinDirection::Output, nullptr, nullptr, true, 0);
  graph->findPin(&writerIn, writer, PinDirection::Input, nullptr, nullptr, true, 0);
  graph->connectPins(muxOut, writerIn, nullptr);
}

void KVFileSinkFilter::disconnectInternal() { graph->disconnectAndReleasePins(&muxOut, &writerIn); }

void KVFileSinkFilter::disconnectInputs()
{
  // Upstream pins are asked for by number again, so the upstream node must still hold them at this
  // point.
  if (upstream2 && inPin1) graph->disconnectPins(upstream2->outputPin(int(upstreamIndex2)), inPin1);
  if (upstream1 && inPin0) graph->disconnectPins(upstream1->outputPin(int(upstreamIndex1)), inPin0);
}

void KVFileSinkFilter::releaseInputPins()
{
  graph->releasePin(&inPin1);
  graph->releasePin(&inPin0);
}

void KVFileSinkFilter::destroyFilters()
{
  graph->releasePin(&inPin1);
  graph->releasePin(&inPin0);
  graph->releasePin(&muxOut);
  graph->releasePin(&writerIn);
  // The writer's report is copied while its interfaces still exist, since they are released next.
  // From then on writtenFiles answers from these members.
  if (dvSplitSettings || takeResult) written = writtenFiles(&writeIncomplete, &writtenNotes);
  graph->releaseInterface(&dvSplitSettings);
  graph->releaseInterface(&takeResult);
  graph->releaseInterface(&sceneSettings);
  graph->releaseInterface(&frxSettings);
  graph->releaseInterface(&frqSettings);
  graph->releaseInterface(&fileSink);
  // Every interface to the writer is released by now, which matters because its module may be
  // unloaded here.
  graph->removeFilterAndUnload(&writer, &writerModule);
  graph->removeFilter(&aviMux);
}

// --- preview ------------------------------------------------------------------------------------

KVPreviewFilter::KVPreviewFilter(KVGraphBase* g, KVFilterBase* up1, long index1)
    : KVFilterBase(g, QStringLiteral("dshow preview filter"), up1, index1)
{
  // The renderer's class has to be registered before createFilters asks for it by its id.
  RegisterVideoRenderer();
}

IPin* KVPreviewFilter::inputPin(int n) { return n == 0 ? inPin : nullptr; }

// Builds as much of the chain from DV splitter through decoder to renderer as the upstream type
// needs. Interleaved DV takes all three, plain video skips the splitter, and any other type gets
// the renderer alone.
void KVPreviewFilter::createFilters()
{
  if (!upstream1) return;
  if (upstream1->outputType0 == MEDIATYPE_Interleaved)
    graph->addFilterByClsid(&dvSplit, CLSID_DVSplitter, QStringLiteral("DV Split"));
  if (dvSplit || upstream1->outputType0 == MEDIATYPE_Video)
    graph->addFilterByClsid(&dvDecoder, CLSID_DVVideoCodec, QStringLiteral("DV Video Dec"));
  graph->addFilterByClsid(&renderer, CLSID_VideoRenderer, QStringLiteral("Video Renderer"));
  if (renderer) {
    graph->queryInterface(&videoWindow, renderer, IID_IVideoWindow);
    graph->queryInterface(&basicVideo, renderer, IID_IBasicVideo);
  }
}

void KVPreviewFilter::findInputPin(int n)
{
  if (n != 0) return;
  // The branch enters at the first filter that exists, so a splitter or decoder that could not be
  // made is passed over.
  IBaseFilter* first = dvSplit ? dvSplit : dvDecoder ? dvDecoder : renderer;
  graph->findPin(&inPin, first, PinDirection::Input, nullptr, nullptr, true, 0);
}

void KVPreviewFilter::connectInput(int n)
{
  if (n == 0 && upstream1) graph->connectPins(upstream1->outputPin(int(upstreamIndex1)), inPin, nullptr);
}

void KVPreviewFilter::connectInputs()
{
  findInputPin(0);
  connectInput(0);
}

// Joins the filters inside the node and then places the video window in the widget.
void KVPreviewFilter::connectInternal()
{
  if (dvSplit) {
    graph->findPin(&splitOut, dvSplit, PinDirection::Output, nullptr, &MEDIATYPE_Video, true, 0);
    // With no decoder the splitter's video goes straight to the renderer's input.
    if (dvDecoder) {
      graph->findPin(&decoderIn, dvDecoder, PinDirection::Input, nullptr, nullptr, true, 0);
      graph->connectPins(splitOut, decoderIn, nullptr);
    } else {
      graph->findPin(&rendererIn, renderer, PinDirection::Input, nullptr, nullptr, true, 0);
      graph->connectPins(splitOut, rendererIn, nullptr);
    }
  }
  // Also serves plain video, where the decoder is the first filter and its input was connected by
  // connectInputs.
  if (dvDecoder && renderer) {
    graph->findPin(&decoderOut, dvDecoder, PinDirection::Output, nullptr, nullptr, true, 0);
    graph->findPin(&rendererIn, renderer, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(decoderOut, rendererIn, nullptr);
  }
  // Without a widget the window is left as the renderer made it.
  if (videoWindow && widget) {
    setLastResult(videoWindow->put_Owner(intptr_t(widget->winId())));
    setLastResult(videoWindow->put_WindowStyle(WS_CHILD));
    setLastResult(videoWindow->SetWindowPosition(0, 0, widget->width(), widget->height()));
    setLastResult(videoWindow->put_Visible(OATRUE));
    if (basicVideo) {
      // The picture is stretched to the widget's size at this moment; its proportions are not
      // kept, and a later resize is not followed here.
      setLastResult(basicVideo->put_DestinationWidth(widget->width()));
      setLastResult(basicVideo->put_DestinationHeight(widget->height()));
    }
  }
}

void KVPreviewFilter::disconnectInternal()
{
  if (videoWindow) {
    // Hidden before the owner is taken away, so that it does not appear as a separate window.
    videoWindow->put_Visible(OAFALSE);
    videoWindow->put_Owner(0);
  }
  graph->disconnectAndReleasePins(&decoderOut, &rendererIn);
  graph->disconnectAndReleasePins(&splitOut, decoderIn ? &decoderIn : &rendererIn);
}

void KVPreviewFilter::disconnectInputs()
{
  // Uses the pin that findInputPin stored, so it has to run before releaseInputPins.
  if (upstream1 && inPin) graph->disconnectPins(upstream1->outputPin(int(upstreamIndex1)), inPin);
}

void KVPreviewFilter::releaseInputPins() { graph->releasePin(&inPin); }

void KVPreviewFilter::destroyFilters()
{
  if (videoWindow) {
    videoWindow->put_Owner(0);
    videoWindow->put_Visible(OAFALSE);
  }
  // The pins are only released here, not disconnected; taking a filter out of the graph breaks the
  // connections it still has.
  graph->releasePin(&inPin);
  graph->releasePin(&splitOut);
  graph->releasePin(&decoderIn);
  graph->releasePin(&decoderOut);
  graph->releasePin(&rendererIn);
  // Both interfaces belong to the renderer and are let go before it is removed. The filters then
  // leave from the downstream end upwards.
  graph->releaseInterface(&basicVideo);
  graph->releaseInterface(&videoWindow);
  graph->removeFilter(&renderer);
  graph->removeFilter(&dvDecoder);
  graph->removeFilter(&dvSplit);
}
