#pragma once
// Reader nodes: an open handle of the graph formats is a singly linked list
// of them. A video reader holds the picture for a requested time and turns it
// into 32-bit pixels; an audio reader delivers sound spans. Both read through
// the media reader (platform/mediareader), which opens whatever libavformat
// reads: the file's content decides, never its name.
#include "klmediareader.h"

#include <cstdint>
#include <string>
#include <vector>

struct CReaderNode {
  CReaderNode* m_pNext = nullptr;
  int m_kind; // 1 video, 2 audio
  explicit CReaderNode(int kind) : m_kind(kind) {}
  virtual ~CReaderNode() = default;
  virtual int Seek(double t) = 0;
  // Why the last operation failed.
  std::string m_error;
};

class CVideoReader : public CReaderNode {
public:
  CVideoReader() : CReaderNode(1) {}
  // 1 when the file opened and has pictures, else 0 (m_error says why).
  int Open(const std::string& fileName, const klmedia::Deadline& deadline = {});
  // 1 when the picture for t is held; 0 when it cannot be made.
  int Seek(double t) override;
  // 1 with the held picture in the reader's own buffer: m_width x m_height
  // pixels of blue, green, red, alpha, the bottom row first; valid until the
  // next call on the reader.
  int GetNext(const uint8_t** out, int mode);
  // On 1 the held picture (m_stride x m_height bytes) is copied to the
  // destination, laid out as GetNext's.
  int Read(void* destination, int mode);
  // The held picture into width x height pixels whose rows lie pitch pixels
  // apart, the bottom row first; scaled when the size is not the clip's.
  int Convert(uint32_t* pixels, int width, int height, int pitch);

  double m_duration = 0;  // seconds the pictures last
  double m_clipEnd = 0;   // seconds the clip lasts: the longer of both streams
  int32_t m_width = 0, m_height = 0; // upright
  int32_t m_sarNum = 1, m_sarDen = 1;
  // The rate the pictures' stamps show (of the closest pictures where it
  // varies); the frames are the clip's length on a grid of that rate, on
  // which every picture of a file whose stamps keep to it is reached.
  double m_frameRate = 0;
  bool m_variableRate = false;
  int32_t m_stride = 0;
  int32_t m_frameCount = 0;
  klmedia::VideoReader m_reader;

private:
  std::vector<uint8_t> m_picture;
  bool m_converted = false; // m_picture holds the held picture
};

class CAudioReader : public CReaderNode {
public:
  CAudioReader() : CReaderNode(2) {}
  int Open(const std::string& fileName, const klmedia::Deadline& deadline = {});
  // Sound is read where it is asked for: there is nothing to seek.
  int Seek(double) override { return 1; }
  // count sample frames from index n0 (time n0 / rate) at rate and
  // channels, interleaved floats; silence where the file has none. 1, or 0
  // when the sound cannot be read.
  int Read(float* out, int64_t n0, int64_t count, int rate, int channels);

  double m_duration = 0; // seconds of sound
  double m_clipEnd = 0;
  int32_t m_bitsPerSample = 0, m_channels = 0, m_rate = 0;
  klmedia::AudioReader m_reader;
};
