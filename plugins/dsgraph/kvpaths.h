#pragma once
// Paths: container nodes. A partial path turns one stream into its capture
// branch (a file sink or a DV device as the target) and its preview branch;
// a whole path joins a source to a partial path and is what the graph
// factory builds with one connectInternal and tears down with one
// disconnectInternal. Members are made in the constructor, driven in fixed
// orders (whatever a node feeds is built after it and torn down before it)
// and deleted with the container. Every teardown step tolerates a second
// run, because the factory runs it twice.

#include "kvfilterbase.h"
#include "kvstreamfilters.h"
#include "kvwdmcapturefilter.h"

#include <memory>

class QObject;
class QWidget;

// Smart tee, preview on tee outputs 2 and 3, file sink on tee outputs 0 and 1.
class KVFileOutputPath : public KVFilterBase {
  Q_OBJECT
public:
  KVFileOutputPath(KVGraphBase* graph, KVFilterBase* upstream1, long upstreamIndex1, KVFilterBase* upstream2 = nullptr,
                   long upstreamIndex2 = -1);
  ~KVFileOutputPath() override;

  void setStreamControl(long captureSwitch, long previewSwitch);
  void setPreviewWidget(QWidget* w);
  void setSinkFile(const QString& name);
  void setSplitSize(long size);
  void setSceneSplit(bool on);

  fg::IPin* inputPin(int n) override;
  void createFilters() override;
  void connectInputs() override;
  void connectInternal() override;
  void disconnectInternal() override;
  void disconnectInputs() override;
  void releaseInputPins() override;
  void destroyFilters() override;

  // Declared in build order, so that they are deleted target first.
  std::unique_ptr<KVSmartTeeFilter> tee;
  std::unique_ptr<KVPreviewFilter> preview;
  std::unique_ptr<KVFileSinkFilter> sink;
};

// Smart tee, preview, and a DV device taking the capture branch.
class KVWDMOutputPath : public KVFilterBase {
  Q_OBJECT
public:
  KVWDMOutputPath(KVGraphBase* graph, KVFilterBase* upstream1, long upstreamIndex1, KVFilterBase* upstream2 = nullptr,
                  long upstreamIndex2 = -1);
  ~KVWDMOutputPath() override;

  void setStreamControl(long captureSwitch, long previewSwitch);
  void setPreviewWidget(QWidget* w);
  void setDeviceName(const QString& name);
  void connectSetState(QObject* sender, const char* signal);
  void connectStateChanged(QObject* receiver, const char* slot);
  void connectTimecodeChanged(QObject* receiver, const char* slot);

  fg::IPin* inputPin(int n) override;
  void createFilters() override;
  void connectInputs() override;
  void connectInternal() override;
  void disconnectInternal() override;
  void disconnectInputs() override;
  void releaseInputPins() override;
  void destroyFilters() override;

  std::unique_ptr<KVSmartTeeFilter> tee;
  std::unique_ptr<KVPreviewFilter> preview;
  std::unique_ptr<KVWDMCaptureFilter> device;
};

// Type 0: a device to a file, with preview.
class KVWDMCapturePath : public KVFilterBase {
  Q_OBJECT
public:
  explicit KVWDMCapturePath(KVGraphBase* graph);
  ~KVWDMCapturePath() override;

  void setStreamControl(long captureSwitch, long previewSwitch);
  void setPreviewWidget(QWidget* w);
  void setSinkFile(const QString& name);
  void setSplitSize(long size);
  void setSceneSplit(bool on);
  void setDeviceName(const QString& name);
  void connectSetState(QObject* sender, const char* signal);
  void connectStateChanged(QObject* receiver, const char* slot);
  void connectTimecodeChanged(QObject* receiver, const char* slot);

  void connectInternal() override;
  void disconnectInternal() override;

  std::unique_ptr<KVWDMCaptureFilter> source;
  std::unique_ptr<KVFileOutputPath> output;
};

// Type 1: a file to a DV device, with preview.
class KVWDMPlaybackPath : public KVFilterBase {
  Q_OBJECT
public:
  explicit KVWDMPlaybackPath(KVGraphBase* graph);
  ~KVWDMPlaybackPath() override;

  void setStreamControl(long captureSwitch, long previewSwitch);
  void setPreviewWidget(QWidget* w);
  void setSourceFile(const QString& name);
  void setDeviceName(const QString& name);
  void connectSetState(QObject* sender, const char* signal);
  void connectStateChanged(QObject* receiver, const char* slot);
  void connectTimecodeChanged(QObject* receiver, const char* slot);

  void connectInternal() override;
  void disconnectInternal() override;

  std::unique_ptr<KVFileSourceFilter> source;
  std::unique_ptr<KVWDMOutputPath> output;
};

// Type 2: a file to a file, with preview.
class KVFile2FilePath : public KVFilterBase {
  Q_OBJECT
public:
  explicit KVFile2FilePath(KVGraphBase* graph);
  ~KVFile2FilePath() override;

  void setStreamControl(long captureSwitch, long previewSwitch);
  void setPreviewWidget(QWidget* w);
  void setSourceFile(const QString& name);
  void setSinkFile(const QString& name);
  void setSplitSize(long size);
  void setSceneSplit(bool on);

  void connectInternal() override;
  void disconnectInternal() override;

  std::unique_ptr<KVFileSourceFilter> source;
  std::unique_ptr<KVFileOutputPath> output;
};
