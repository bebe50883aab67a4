#pragma once
// The MPEG saver: the VASaver of "MPEG" and, called without a sound source,
// the VideoSaver of "MPEG Video". It drives the MPEG video encoder, the MPEG
// or (for DVD) PCM audio encoder and the multiplexer; video and sound reach
// the multiplexer through FIFOs, the multiplexed stream goes to the file
// writer, which splits it into continuation files and fixes up DVD
// navigation packs. Without sound the video encoder writes the elementary
// stream straight into the file writer. Frames the MPEG import hands over
// decoded go to the encoder without a render.

#include "klmpbitstream.h"
#include "klmpegvideoenc.h"
#include "klmpfifo.h"
#include "klmpreport.h"
#include "klsdk.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace klmpstream {

// The run encodes on a thread of its own while the export renders the next
// frames, and turns the pictures into the encoder's planes on further
// threads, several frames at once (klio::ExportOnOneThread keeps all of it on
// the export's thread).
void SaveVideoAudio(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job);
void SaveVideo(KLInstance* inst, KLMedia* media, KLFrameSource frames, void* job);


// The run's error buffer: emptied when a run starts, holding the last
// layer's error text after it.
const Report& SaverErrors();

// --- the layers a run drives -------------------------------------------------------

class VideoLayer {
public:
  virtual ~VideoLayer() = default;
  // options: 1 when the output is a FIFO to the multiplexer.
  virtual int output(Bitstream* out, uint32_t options) = 0;
  virtual int encode(int64_t sourceFrame, int rendered, const uint8_t* rows, ptrdiff_t pitch, int width, int height,
                     uint32_t fourcc) = 0;
  // encode() in two halves: convert() turns the rows into planes on a thread
  // of its own, for several frames at once, while encodeConverted() encodes
  // earlier ones in order. A layer that turns nothing ahead says false, and
  // its frames go to encode().
  virtual bool convert(klmpvenc::Planes&, const uint8_t*, ptrdiff_t, int, int, uint32_t) { return false; }
  virtual int encodeConverted(int64_t, int, klmpvenc::Planes&) { return -1; }
  // 0 when frames handed over by that MPEG reader can be encoded as they come.
  virtual int smartCheck(const void* reader) = 0;
  virtual void finish(int aborted) = 0;
};

class AudioLayer {
public:
  virtual ~AudioLayer() = default;
  virtual int output(Bitstream* out) = 0;
  virtual int encode(const void* pcm, size_t bytes) = 0;
  virtual void finish(int aborted) = 0;
};

class MuxLayer {
public:
  virtual ~MuxLayer() = default;
  virtual int init(Bitstream* file, Bitstream* audio, Bitstream* video) = 0;
  virtual void finish(int aborted) = 0;
};

// Where a run gets its layers; tests put failing or recording ones in place
// and restore the real ones with RealLayers().
struct SaverLayers {
  // The video encoder over the settings block.
  std::function<std::unique_ptr<VideoLayer>(Report*, const uint8_t* block)> video;
  // The audio encoder over the 36-byte audio record: PCM for DVD, else MPEG.
  std::function<std::unique_ptr<AudioLayer>(Report*, const uint8_t* record, int channels, int rate, bool pcm)> audio;
  // The multiplexer over its record.
  std::function<std::unique_ptr<MuxLayer>(Report*, const uint8_t* record)> mux;
  std::function<std::unique_ptr<Fifo>(size_t capacity, size_t reserveCount)> fifo;
};
SaverLayers RealLayers();
SaverLayers& Layers();

} // namespace klmpstream
