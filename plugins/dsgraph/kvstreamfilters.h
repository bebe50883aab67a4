#pragma once
// The four single-function nodes of every DV path besides the device node:
// a file source that reads a file (plain or multi-file) and splits it into
// streams; a smart tee that splits each stream into a capture branch and a
// preview branch, switchable while the graph runs; a file sink that writes
// the capture branch with the writer the file's extension chooses; and a
// preview that decodes DV and draws it into a widget of the tool window.
//
// Outside filters (the multi-file readers and writers of other firms and the
// maker's scene-split writer) are used when they are there; a missing one is
// never an error by itself: the node takes the next candidate.

#include "kvfilterbase.h"

#include "klcapture.h"
#include "kldvsplitwriter.h"
#include "kvoutside.h"

#include <QString>
#include <QStringList>

class QWidget;


class KVFileSourceFilter : public KVFilterBase {
  Q_OBJECT
public:
  KVFileSourceFilter(KVGraphBase* graph);

  // Keeps the name only when the file is there.
  void setSourceFile(const QString& name);

  fg::IPin* outputPin(int n) override;
  void createFilters() override;
  void connectInternal() override;
  void findOutputPins() override;
  void releaseOutputPins() override;
  void disconnectInternal() override;
  void destroyFilters() override;

  fg::IBaseFilter* reader = nullptr;
  fg::ModuleHandle readerModule = nullptr;
  fg::IFileSourceFilter* fileSource = nullptr;
  fg::IBaseFilter* splitter = nullptr;
  fg::IPin *readerOut = nullptr, *splitterIn = nullptr;
  fg::IPin *outPin0 = nullptr, *outPin1 = nullptr;
  QString fileName;
};

class KVSmartTeeFilter : public KVFilterBase {
  Q_OBJECT
public:
  KVSmartTeeFilter(KVGraphBase* graph, KVFilterBase* upstream1, long upstreamIndex1, KVFilterBase* upstream2 = nullptr,
                   long upstreamIndex2 = -1);

  // 1 starts a branch at once, 0 stops it at once (no extra sample); other
  // values leave it. Returns the result of the last call made.
  fg::HRESULT setStreamControl(long captureSwitch, long previewSwitch);

  fg::IPin* inputPin(int n) override;
  // 0, 1: the capture outputs; 2 or 10, 3 or 11: the preview outputs.
  fg::IPin* outputPin(int n) override;
  void createFilters() override;
  void findInputPin(int n) override;
  void connectInput(int n) override;
  void connectInputs() override;
  void findOutputPins() override;
  void releaseOutputPins() override;
  void disconnectInputs() override;
  void releaseInputPins() override;
  void destroyFilters() override;

  fg::IBaseFilter *teeA = nullptr, *teeB = nullptr;
  fg::IPin *inA = nullptr, *inB = nullptr;
  fg::IPin *captureA = nullptr, *captureB = nullptr, *previewA = nullptr, *previewB = nullptr;
  fg::IAMStreamControl *captureControlA = nullptr, *captureControlB = nullptr, *previewControlA = nullptr,
                       *previewControlB = nullptr;

private:
  void switchStreams(long value, fg::IAMStreamControl* a, fg::IAMStreamControl* b, fg::HRESULT* last);
};

class KVFileSinkFilter : public KVFilterBase {
  Q_OBJECT
public:
  KVFileSinkFilter(KVGraphBase* graph, KVFilterBase* upstream1, long upstreamIndex1, KVFilterBase* upstream2 = nullptr,
                   long upstreamIndex2 = -1);

  void setSinkFile(const QString& name);
  // Clamped to 150..4000000, 0 meaning 4000000; handed to the FRX writer at
  // once when there is one.
  void setSplitSize(long size);
  void setSceneSplit(bool on);
  // The files the writer put in place, in order (kept when its filter
  // goes): the DV split writer's, or the one take of the Dump filter or the
  // AVI file writer; empty with the outside writers. *incomplete: whether a
  // write failed or a file could not be put in place. *notes: for the
  // user, each file kept elsewhere than its name (where and why) and each
  // name a split take passed because it held another file.
  QStringList writtenFiles(bool* incomplete = nullptr, QStringList* notes = nullptr) const;

  fg::IPin* inputPin(int n) override;
  void createFilters() override;
  void findInputPin(int n) override;
  void connectInput(int n) override;
  void connectInputs() override;
  void connectInternal() override;
  void disconnectInternal() override;
  void disconnectInputs() override;
  void releaseInputPins() override;
  void destroyFilters() override;

  fg::IBaseFilter* aviMux = nullptr;
  fg::IBaseFilter* writer = nullptr;
  fg::ModuleHandle writerModule = nullptr;
  fg::IFileSinkFilter* fileSink = nullptr;
  kvoutside::ISplitSizeSettings *frxSettings = nullptr, *frqSettings = nullptr;
  kvoutside::ISceneSplitSettings* sceneSettings = nullptr;
  fg::IDvSplitWriter* dvSplitSettings = nullptr;
  fg::ICaptureFileResult* takeResult = nullptr;
  fg::IPin *inPin0 = nullptr, *inPin1 = nullptr;
  fg::IPin *muxOut = nullptr, *writerIn = nullptr;
  QString fileName;
  long splitSize = 0;
  bool sceneSplit = true;
  QStringList written;
  QStringList writtenNotes;
  bool writeIncomplete = false;

private:
  void ensureAviMux();
  void tryDump();
  void tryFrqWriter();
  void trySceneSplitWriter();
  void tryFrxWriter();
  void tryAviFileWriter();
  void tryDvSplitWriter();
  void tellDvSplitWriter();
  void nameWriter();
  long clampedSplitSize();
};

class KVPreviewFilter : public KVFilterBase {
  Q_OBJECT
public:
  KVPreviewFilter(KVGraphBase* graph, KVFilterBase* upstream1, long upstreamIndex1);

  // Not owned; the video shows in a child of it.
  void setPreviewWidget(QWidget* w) { widget = w; }

  fg::IPin* inputPin(int n) override;
  void createFilters() override;
  void findInputPin(int n) override;
  void connectInput(int n) override;
  void connectInputs() override;
  void connectInternal() override;
  void disconnectInternal() override;
  void disconnectInputs() override;
  void releaseInputPins() override;
  void destroyFilters() override;

  fg::IBaseFilter *dvSplit = nullptr, *dvDecoder = nullptr, *renderer = nullptr;
  fg::IVideoWindow* videoWindow = nullptr;
  fg::IBasicVideo* basicVideo = nullptr;
  fg::IPin* inPin = nullptr;
  fg::IPin *splitOut = nullptr, *decoderIn = nullptr, *decoderOut = nullptr, *rendererIn = nullptr;
  QWidget* widget = nullptr;
};
