// The readers: an open file, a decoder and the search over them.
#include "klmediareader.h"
#include "klmediasearch.h"

#include <cmath>
#include <cstdio>

namespace klmedia {

namespace {

// On failure the out-parameters may be half filled: the demuxer is set before its open is tried,
// the record only after that succeeds. Callers therefore take the return value, not the pointers,
// as the sign of success.
bool openShared(const std::string& path, std::unique_ptr<Demuxer>* demux, std::shared_ptr<SharedFile>* file,
                std::string* error, const Deadline& deadline)
{
  *demux = std::make_unique<Demuxer>();
  if (!(*demux)->open(path, error, deadline)) return false;
  *file = shareFile(path, (*demux)->fmt, error);
  return *file != nullptr;
}

// A failed read's text names the file and the clip time, so that whoever
// reports it (an export that stops, a render) can say where it failed.
bool failedAt(const std::string& path, double t, std::string* error)
{
  char at[48];
  std::snprintf(at, sizeof at, "%.3f", t);
  *error = "\"" + path + "\" at " + at + " s: " + *error;
  // Returning false here lets callers write "work || failedAt(...)": the text is wrapped only when
  // the work failed, and the result passes straight on.
  return false;
}

} // namespace

bool probeFile(const std::string& path, Facts* facts, std::string* error, const Deadline& deadline)
{
  std::unique_ptr<Demuxer> demux;
  std::shared_ptr<SharedFile> file;
  if (!openShared(path, &demux, &file, error, deadline)) return false;
  *facts = file->facts;
  // Both pointers lead into the caller's copy, so an index set to -1 here leaves the shared record
  // as other readers see it.
  for (int* stream : {&facts->video, &facts->audio}) {
    Decoder dec;
    if (*stream >= 0 && !dec.open(demux->fmt->streams[*stream], error, false)) *stream = -1;
  }
  if (facts->video < 0 && facts->audio < 0) return false;
  // One stream's decoder may have failed and left its text while the other opened; success is
  // reported with no error text.
  error->clear();
  return true;
}

// --- pictures ---------------------------------------------------------------------

VideoReader::VideoReader() = default;
VideoReader::~VideoReader()
{
  m_cursor.reset(); // before the decoder and the demuxer it reads through
}

bool VideoReader::open(const std::string& path, std::string* error, const Deadline& deadline)
{
  if (!openShared(path, &m_demux, &m_file, error, deadline)) return false;
  // The open's deadline must not run on into later reads, which get theirs from setDeadline.
  m_demux->setDeadline({});
  if (m_file->facts.video < 0) {
    *error = "it holds no pictures";
    return false;
  }
  m_demux->keepOnly(m_file->facts.video);
  m_dec = std::make_unique<Decoder>();
  if (!m_dec->open(m_demux->fmt->streams[m_file->facts.video], error)) return false;
  // Made last, so a non-null cursor tells the other methods that every step of the open succeeded.
  // It works on the demuxer, decoder and record passed here, which must outlive it.
  m_cursor = std::make_unique<VideoCursor>(*m_demux, *m_dec, *m_file);
  m_path = path;
  return true;
}

const Facts& VideoReader::facts() const { return m_file->facts; }

void VideoReader::setDeadline(const Deadline& deadline)
{
  if (m_demux) m_demux->setDeadline(deadline);
}

bool VideoReader::seek(double t, std::string* error)
{
  const Facts& f = m_file->facts;
  if (!m_cursor) {
    *error = "the file is not open";
    return false;
  }
  // The limit lies half a frame past the duration: 10 s at 25 frames a second accepts times below
  // 10.02. The negated comparison refuses NaN as well.
  if (!(t < f.duration + 0.5 / f.frameRate) || std::isnan(t)) {
    *error = "the time lies past the clip's end";
    return failedAt(m_path, t, error);
  }
  // The picture stamped at or before t, allowing for stamps the container
  // rounded to its clock.
  const double tb = double(f.videoTbNum) / f.videoTbDen;
  // With a millisecond clock at 30 frames a second, the third picture belongs at 66.667 ms but is
  // stamped 67. Asking for 0.066667 gives 66 ticks without the slack, and so the picture before;
  // with 0.000501 s added it gives 67. The quarter-frame bound keeps a coarse clock from reaching
  // far into the next picture.
  const double slack = std::min(0.25 / f.frameRate, 0.5 * tb + 1e-6);
  // Far negative times are raised to -1 s, still before the first picture, so the cursor holds
  // that one and the conversion to ticks stays in range.
  const double ticks = std::floor((std::max(t, -1.0) + slack) / tb);
  const int64_t pts = f.videoStart + (ticks > 9e18 ? int64_t(9e18) : int64_t(ticks));
  return m_cursor->reach(pts, error) || failedAt(m_path, t, error);
}

bool VideoReader::convert(const Target& to)
{
  const AVFrame* frame = m_cursor ? m_cursor->held() : nullptr;
  return frame && m_conv.convert(frame, m_file->facts.rotation, to);
}

// Valid only after a seek that succeeded. The start is subtracted in whole ticks before the
// conversion to seconds: at 90000 ticks a second, stamp 216000 with start 126000 gives 1.0.
double VideoReader::heldTime() const
{
  const Facts& f = m_file->facts;
  return double(m_cursor->heldPts() - f.videoStart) * f.videoTbNum / f.videoTbDen;
}

int64_t VideoReader::seeks() const { return m_cursor ? m_cursor->seeks() : 0; }
int64_t VideoReader::decoded() const { return m_cursor ? m_cursor->decoded() : 0; }
size_t VideoReader::knownKeys() const { return m_file ? m_file->keys.size() : 0; }
int64_t VideoReader::bytesRead() const { return m_demux ? m_demux->bytesRead() : 0; }

// --- sound ------------------------------------------------------------------------

AudioReader::AudioReader() = default;
AudioReader::~AudioReader() { m_cursor.reset(); }

bool AudioReader::open(const std::string& path, std::string* error, const Deadline& deadline)
{
  if (!openShared(path, &m_demux, &m_file, error, deadline)) return false;
  m_demux->setDeadline({});
  if (m_file->facts.audio < 0) {
    *error = "it holds no sound";
    return false;
  }
  m_demux->keepOnly(m_file->facts.audio);
  m_dec = std::make_unique<Decoder>();
  if (!m_dec->open(m_demux->fmt->streams[m_file->facts.audio], error)) return false;
  m_cursor = std::make_unique<AudioCursor>(*m_demux, *m_dec, *m_file);
  m_path = path;
  return true;
}

const Facts& AudioReader::facts() const { return m_file->facts; }

void AudioReader::setDeadline(const Deadline& deadline)
{
  if (m_demux) m_demux->setDeadline(deadline);
}

bool AudioReader::read(int64_t n0, int64_t count, int rate, int channels, float* out, std::string* error)
{
  if (!m_cursor) {
    *error = "the file is not open";
    return false;
  }
  // This time serves the error text alone: n0 96000 at rate 48000 reads as 2.000 s. A rate of 0 or
  // less is refused by the cursor, so the division is skipped for it.
  const double t = rate > 0 ? double(n0) / rate : 0;
  return m_cursor->read(n0, count, rate, channels, out, error) || failedAt(m_path, t, error);
}

int64_t AudioReader::seeks() const { return m_cursor ? m_cursor->seeks() : 0; }
int64_t AudioReader::bytesRead() const { return m_demux ? m_demux->bytesRead() : 0; }

} // namespace klmedia
