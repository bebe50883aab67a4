#pragma once
// Reader nodes: an open handle of the graph formats is a singly linked list
// of them. A video reader turns the renderer's samples into the frame for a
// requested time, reading on or skipping a sample where that is cheaper than
// a seek; an audio reader turns them into PCM spans.
#include "importgraph.h"

#include <cstdint>
#include <string>
#include <vector>

struct CReaderNode {
  CReaderNode* m_pNext = nullptr;
  int m_kind; // 1 video, 2 audio
  explicit CReaderNode(int kind) : m_kind(kind) {}
  virtual ~CReaderNode() = default;
  virtual int Read(void* destination, int modeOrFrames) = 0;
  virtual int GetNext(const uint8_t** out, int mode) = 0;
  virtual void Unlock() { m_lock = 0; }
  virtual int Seek(double t) = 0;
  int m_lock = 0;
};

// 100 ns units of a time in seconds, rounded.
int64_t toMediaTime(double seconds);

class CVideoReader : public CReaderNode {
public:
  CVideoReader() : CReaderNode(1) {}
  ~CVideoReader() override;
  // 1 when the file opened and its graph runs, else 0.
  int Open(const std::string& fileName);
  // On 1 the frame (|stride| x height bytes) is copied to the destination.
  int Read(void* destination, int mode) override;
  // 1 with the data of a frame; 0 for an empty sample or a mode other than 1;
  // -2 past the end or when no sample came; E_INVALIDARG without a renderer.
  int GetNext(const uint8_t** out, int mode) override;
  // 1 when the frame for t is fetched next; 0 when the graph refused the seek.
  int Seek(double t) override;

  double m_duration = 0;
  int32_t m_width = 0, m_height = 0;
  double m_frameRate = 0;
  int32_t m_stride = 0;
  int32_t m_frameCount = 0;
  uint32_t m_fourcc = 0;
  CVideoGraph* m_pGraph = nullptr;
  int64_t m_frameDuration = 0;
  int64_t m_lastStart = 0;
  int64_t m_segmentBase = 0;
  int64_t m_expectedNext = 0;
  const uint8_t* m_lastData = nullptr;
  int m_refetch = 1;
  int m_repeat = 0;
  int m_skip = 0;

private:
  // The next sample from the renderer, or a negative result.
  int fetch(fg::MediaSample** out);
};

class CAudioReader : public CReaderNode {
public:
  CAudioReader() : CReaderNode(2) {}
  ~CAudioReader() override;
  int Open(const std::string& fileName);
  // Frames delivered (> 0); 0 for an empty sample or call; -2 when nothing
  // came; E_INVALIDARG without a renderer.
  int Read(void* destination, int frames) override;
  int GetNext(const uint8_t**, int) override { return 0; }
  int Seek(double t) override;
  // 1 when t0 is not where the last request ended.
  virtual int IsDiscontinuous(double t0, double t1);

  double m_duration = 0;
  int32_t m_bitsPerSample = 0, m_channels = 0, m_blockSize = 0, m_rate = 0;
  int32_t m_totalFrames = 0;
  CAudioGraph* m_pGraph = nullptr;
  int64_t m_sampleStart = 0;
  int64_t m_segmentBase = 0;
  int64_t m_endOfLastRequest = -1;
  std::vector<uint8_t> m_buffer;
  int32_t m_readPosition = 0, m_validBytes = 0;
  int m_end = 0;

private:
  // 1 when the buffer holds data or the end is reached; 0 for an empty sample.
  int fill();
  int64_t m_nextStart = 0;
};

// Empty answers of the renderer after which a request gives up: 20 waits of
// 100 ms each.
constexpr int kEmptyAnswers = 20;
