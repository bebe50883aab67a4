#include "kvmpeglist.h"

#include "kvcomtrace.h"
#include "kvsafefile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvmpeg {

namespace {

constexpr int64_t k5ms = 135000;   // 27 MHz ticks
constexpr int64_t k10ms = 270000;

int64_t twoFrames(int rateCode)
{
  static const int64_t table[] = {0, 2252250, 2250000, 2160000, 1801800, 1800000, 1080000, 900900, 900000};
  return rateCode >= 1 && rateCode <= 8 ? table[rateCode] : 0;
}

bool startCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// A segment file opened for reading and writing, only when it exists.
class Segment {
public:
  explicit Segment(const QByteArray& path)
  {
    // A name with a zero byte would open the file named by its first part.
    if (path.contains('\0')) return;
    // Only a plain file of its own: a link could lead out of the capture's
    // folder, and a pipe or device would never end a read.
    m_fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (m_fd >= 0 && (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~Segment()
  {
    if (m_fd >= 0) ::close(m_fd);
  }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  bool isOpen() const { return m_fd >= 0; }
  int64_t size() const
  {
    struct stat st;
    return fstat(m_fd, &st) == 0 ? int64_t(st.st_size) : -1;
  }
  // A whole pack, or false (also at the end of the data).
  bool read(int64_t at, uint8_t* pack) const
  {
    size_t done = 0;
    while (done < size_t(kPackSize)) {
      const ssize_t n = pread(m_fd, pack + done, kPackSize - done, off_t(at + int64_t(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  bool write(int64_t at, const uint8_t* pack) const
  {
    size_t done = 0;
    while (done < size_t(kPackSize)) {
      const ssize_t n = pwrite(m_fd, pack + done, kPackSize - done, off_t(at + int64_t(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

private:
  int m_fd = -1;
};

// Moves packs from the head of next to the end of previous (or, without a
// previous segment, only blanks them).
class Mover {
public:
  Mover(const Segment* previous, const Segment& next)
      : m_previous(previous), m_next(next), m_end(previous ? previous->size() : 0)
  {
  }
  bool ok() const { return m_end >= 0; }
  bool move(int64_t at)
  {
    uint8_t pack[kPackSize];
    if (!m_next.read(at, pack)) return false;
    if (m_previous) {
      if (!m_previous->write(m_end, pack)) return false;
      m_end += kPackSize;
    }
    return blankPack(pack) && m_next.write(at, pack);
  }

private:
  const Segment* m_previous;
  const Segment& m_next;
  int64_t m_end;
};

int repairHead(const Segment* previous, const Segment& next)
{
  Mover mover(previous, next);
  if (!mover.ok()) return 1;

  // Forward to the first group start and the first timed audio packet. Audio
  // found after the group start but more than 5 ms away from it sends the
  // scan on to a later group.
  uint8_t buffer[kPackSize];
  bool videoKnown = false, audioKnown = false;
  int64_t video = 0, audio = 0, videoAt = 0, audioAt = 0;
  for (int64_t at = 0; !(videoKnown && audioKnown); at += kPackSize) {
    if (!next.read(at, buffer)) return 1;  // a segment too short to hold both
    const Pack p = readPack(buffer);
    if (!p.valid || !p.kind) return 1;
    if (p.kind == 'A' && p.timed && !audioKnown) {
      audioKnown = true;
      audio = p.time;
      audioAt = at;
      if (videoKnown && std::llabs(audio - video) > k5ms) videoKnown = false;
    } else if (p.kind == 'V' && p.groupStart && !videoKnown) {
      videoKnown = true;
      video = p.start;
      videoAt = at;
    }
  }

  // The stream that starts later decides where the segment begins, except
  // that the group start itself never leaves the segment: audio that would
  // decide from a pack past the group start is trimmed against the group
  // instead.
  const bool audioDecides = audio >= video && audioAt < videoAt;
  if (audioDecides) {
    for (int64_t at = 0; at < audioAt; at += kPackSize)
      if (!mover.move(at)) return 1;
    // Video ahead of the group start is the end of the group before it.
    for (int64_t at = audioAt; at < videoAt; at += kPackSize) {
      if (!next.read(at, buffer)) return 1;
      if (readPack(buffer).kind == 'V' && !mover.move(at)) return 1;
    }
    return 0;
  }

  for (int64_t at = 0; at < videoAt; at += kPackSize)
    if (!mover.move(at)) return 1;
  // Audio from the group start on that lies before the group (or untimed,
  // the rest of a packet begun earlier) goes with the previous segment.
  for (int64_t at = videoAt;; at += kPackSize) {
    if (!next.read(at, buffer)) break;
    const Pack p = readPack(buffer);
    if (!p.valid) return 1;
    if (!p.kind) break;
    if (p.kind != 'A') continue;
    const int64_t d = p.time - video;
    if (!p.timed || d < -k5ms || (d > k5ms && d < k10ms)) {
      if (!mover.move(at)) return 1;
    } else if (std::llabs(d) < k5ms || d > k10ms) {
      break;
    }
  }
  return 0;
}

int repairTail(const Segment& last)
{
  // Packs sit on the grid from the file's start: a pack cut short at the end
  // (a capture that stopped mid-write) is left alone.
  const int64_t bytes = last.size();
  if (bytes < 0) return 1;
  const int64_t size = bytes / kPackSize * kPackSize;

  // Backward to the last group start that has sound up to its start.
  uint8_t buffer[kPackSize];
  bool videoKnown = false, audioKnown = false;
  int64_t video = 0, audio = 0, videoAt = 0;
  for (int64_t at = size - kPackSize; !(videoKnown && audioKnown); at -= kPackSize) {
    if (at < 0 || !last.read(at, buffer)) return 1;
    const Pack p = readPack(buffer);
    if (!p.valid || !p.kind) return 1;  // also the segment's own blanked head
    if (p.kind == 'A' && p.timed && !audioKnown) {
      if (videoKnown && p.time < video - k5ms) videoKnown = false;
      audioKnown = true;
      audio = p.time;
    } else if (p.kind == 'V' && p.groupStart && !videoKnown) {
      videoKnown = true;
      video = p.start;
      videoAt = at;
      if (audioKnown && audio < video - k5ms) videoKnown = false;
    }
  }

  for (int64_t at = videoAt; at + kPackSize <= size; at += kPackSize) {
    if (!last.read(at, buffer)) return 1;
    const Pack p = readPack(buffer);
    if (!p.valid || !p.kind) return 1;
    if (p.kind == 'V' || (p.timed && p.time > video))
      if (!blankPack(buffer) || !last.write(at, buffer)) return 1;
  }
  return 0;
}

} // namespace

Pack readPack(const uint8_t* pack)
{
  Pack p;
  if (!startCode(pack) || pack[3] != 0xBA) return p;
  p.valid = true;
  int at = 4;
  for (; at + 4 <= kPackSize; ++at)
    if (startCode(pack + at) && (pack[at + 3] == 0xE0 || pack[at + 3] == 0xBD)) break;
  if (at + 4 > kPackSize) return p;
  const uint8_t* pes = pack + at;
  p.kind = pes[3] == 0xE0 ? 'V' : 'A';
  if (at + 14 > kPackSize || !(pes[7] & 0x80)) return p;
  const int64_t pts = int64_t(pes[9] >> 1 & 7) << 30 | int64_t(pes[10]) << 22 | int64_t(pes[11] >> 1) << 15 |
                      int64_t(pes[12]) << 7 | int64_t(pes[13] >> 1);
  p.timed = true;
  p.time = pts * 300;
  const int payload = at + 9 + pes[8];
  if (p.kind == 'V' && payload + 4 <= kPackSize && startCode(pack + payload) && pack[payload + 3] == 0xB3) {
    p.groupStart = true;
    p.start = p.time - (payload + 8 <= kPackSize ? twoFrames(pack[payload + 7] & 0x0F) : 0);
  }
  return p;
}

bool blankPack(uint8_t* pack)
{
  for (int at = 4; at + 6 <= kPackSize; ++at) {
    if (!startCode(pack + at)) continue;
    const int length = kPackSize - (at + 6);
    pack[at + 3] = 0xBE;
    pack[at + 4] = uint8_t(length >> 8);
    pack[at + 5] = uint8_t(length);
    std::memset(pack + at + 6, 0xFF, size_t(length));
    return true;
  }
  return false;
}

std::vector<ListLine> readMpegList(const QByteArray& text)
{
  std::vector<ListLine> lines;
  for (QByteArray line : text.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    // A blank line (a list that ends with a line break) names no segment.
    if (line.isEmpty()) continue;
    const qsizetype semicolon = line.indexOf(';');
    QByteArray name = semicolon < 0 ? line : line.left(semicolon);
    if (name == "FRQP") continue;
    lines.push_back({std::move(name), line});
  }
  return lines;
}

bool plainSegmentName(const QByteArray& name)
{
  return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

int repairBoundary(const QByteArray& previous, const QByteArray& next)
{
  if (previous.isEmpty() && next.isEmpty()) return 1;
  if (next.isEmpty()) {
    const Segment last(previous);
    return last.isOpen() ? repairTail(last) : 1;
  }
  const Segment head(next);
  if (!head.isOpen()) return 1;
  if (previous.isEmpty()) return repairHead(nullptr, head);
  const Segment before(previous);
  return before.isOpen() ? repairHead(&before, head) : 1;
}

} // namespace kvmpeg

int repairSegmentBoundary(const QString& previous, const QString& next)
{
  return kvmpeg::repairBoundary(QFile::encodeName(previous), QFile::encodeName(next));
}

void fixMpegMultiFileList(const QString& listPath)
{
  QFile list(listPath);
  if (!list.open(QIODevice::ReadOnly)) return;
  const std::vector<kvmpeg::ListLine> lines = kvmpeg::readMpegList(list.readAll());
  list.close();
  // Segments are files of the list's own folder. A name that would reach
  // elsewhere makes the list damaged: nothing of it is repaired or rewritten.
  for (const kvmpeg::ListLine& l : lines)
    if (!kvmpeg::plainSegmentName(l.name)) {
      kvTrace(QStringLiteral("fixMpegMultiFileList(): damaged list '") + listPath + QStringLiteral("', segment '") +
              QString::fromLocal8Bit(l.name) + QLatin1Char('\''));
      return;
    }

  // Names are the list's own bytes, joined to the folder whole: a path cut
  // short could name another file.
  const QByteArray folder = QFile::encodeName(QFileInfo(listPath).absolutePath()) + '/';
  std::vector<QByteArray> paths;
  for (const kvmpeg::ListLine& l : lines) paths.push_back(folder + l.name);
  if (!paths.empty()) {
    kvmpeg::repairBoundary(QByteArray(), paths.front());
    for (size_t k = 0; k + 1 < paths.size(); ++k) kvmpeg::repairBoundary(paths[k], paths[k + 1]);
    kvmpeg::repairBoundary(paths.back(), QByteArray());
  }

  QByteArray text("FRQP");
  for (size_t k = 0; k < lines.size(); ++k) {
    text += "\r\n";
    struct stat st;
    // A segment that is gone (or no plain file) keeps the line it had.
    if (lstat(paths[k].constData(), &st) == 0 && S_ISREG(st.st_mode))
      text += lines[k].name + "; " + QByteArray::number(qlonglong(st.st_size));
    else
      text += lines[k].line;
  }
  writeFileSafely(listPath, text);
}
