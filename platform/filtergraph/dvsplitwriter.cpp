// "DV Split Writer" and the recovery of cut-off DV AVI files: both lay their
// files out with the layer's type-1 DV AVI writer and write them through the
// one safe writer.
#include "internal.h"
#include "klcapture.h"
#include "kldvsplitwriter.h"
#include "klsafefile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fg {

namespace {

constexpr long EC_ERRORABORT = 0x03;
constexpr size_t kDifBlock = 80;

bool fileExists(const std::string& path)
{
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes at byte positions of an open file; a short write is a failure.
HRESULT writeAll(int fd, int64_t at, const uint8_t* data, size_t size)
{
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return E_FAIL;
    data += n;
    size -= size_t(n);
    at += n;
  }
  return S_OK;
}

ByteSink fileSink(int fd)
{
  return [fd](int64_t at, const uint8_t* head, size_t headSize, const uint8_t* body, size_t bodySize) {
    if (failed(writeAll(fd, at, head, headSize))) return E_FAIL;
    if (body && failed(writeAll(fd, at + int64_t(headSize), body, bodySize))) return E_FAIL;
    return S_OK;
  };
}

// Whether the bytes begin as a DV frame of that size: the header block, then
// the subcode and VAUX blocks of the first DIF sequence, and the line system
// the size stands for.
bool looksLikeDvFrame(const uint8_t* b, size_t have, uint32_t size)
{
  if (have < 4 * kDifBlock || (size != 144000 && size != 120000)) return false;
  if ((b[0] & 0xE0) != 0x00 || (b[1] & 0xF0) != 0) return false;
  if ((b[kDifBlock] & 0xE0) != 0x20 || (b[3 * kDifBlock] & 0xE0) != 0x40) return false;
  return ((b[3] & 0x80) != 0) == (size == 144000);
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool isFrameTag(const uint8_t* p)
{
  return p[0] == '0' && p[1] == '0' &&
         ((p[2] == '_' && p[3] == '_') || (p[2] == 'd' && (p[3] == 'c' || p[3] == 'b')));
}

// Days from 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// A BCD field of a pack byte: tens in the bits above bit 3 under `tensMask`.
int bcd(uint8_t v, uint8_t tensMask)
{
  const int units = v & 0x0F, tens = (v >> 4) & tensMask;
  return units > 9 ? -1 : tens * 10 + units;
}

// --- the writer ------------------------------------------------------------------------------

class DvSplitWriter;

class SplitInput : public BaseInputPin {
public:
  SplitInput(Filter* f, DvSplitWriter* owner) : BaseInputPin(f, "in"), m_owner(owner) {}
  HRESULT CheckMediaType(const MediaType& mt) override { return CheckDvInputType(mt); }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;

private:
  DvSplitWriter* m_owner;
};

class DvSplitWriter : public Filter, public IFileSinkFilter, public IDvSplitWriter {
public:
  DvSplitWriter() : m_in(this, this) {}
  ~DvSplitWriter() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    closePiece();
  }
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }

  HRESULT SetFileName(const std::string& fileName, const MediaType*) override
  {
    return SetSinkFileName(lock(), m_file, m_name, fileName);
  }
  HRESULT GetCurFile(std::string* fileName, MediaType* mt) override
  {
    return GetSinkFileName(lock(), m_name, fileName, mt);
  }
  HRESULT SetSplitBytes(int64_t bytes) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    m_limit = bytes <= 0 || bytes > kDvSplitMaxBytes ? kDvSplitMaxBytes : bytes;
    return S_OK;
  }
  HRESULT SetSceneSplit(bool on) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    m_scenes = on;
    return S_OK;
  }
  HRESULT GetFiles(std::vector<std::string>* files) override
  {
    if (!files) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock());
    *files = m_done;
    return m_incomplete ? S_FALSE : S_OK;
  }
  HRESULT GetNotes(std::vector<std::string>* notes) override
  {
    if (!notes) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock());
    *notes = m_notes;
    return S_OK;
  }

  HRESULT Pause() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (state() == FilterState::Stopped && m_in.ConnectedTo()) {
      if (m_name.empty()) return E_FAIL;
      closePiece();
      m_failed = m_incomplete = false;
      m_notes.clear();
      m_piece = 0;
      m_lastTime.reset();
      // Every file, the first too, comes with its first frame: a graph that
      // only previews (the capture window's between takes) leaves no file
      // in the folder. A folder that takes no file fails the run now all the
      // same, not at the take's first frame.
      const size_t slash = m_name.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : m_name.substr(0, slash);
      if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        Trace("DV Split Writer: cannot create " + m_name + ": " + std::strerror(errno));
        return E_FAIL;
      }
    }
    return Filter::Pause();
  }

  HRESULT Stop() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    closePiece();
    return Filter::Stop();
  }

  HRESULT receive(const SamplePtr& s)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (m_failed) return E_FAIL;
    // A frame that waited for the lock while the filter stopped.
    if (state() == FilterState::Stopped) return VFW_E_WRONG_STATE;
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    if (!data || (size != 144000 && size != 120000) || !looksLikeDvFrame(data, size_t(size), uint32_t(size))) {
      Trace("DV Split Writer: a sample that is no DV frame is left out");
      return S_OK;
    }
    const std::optional<int64_t> when = m_scenes ? DvRecordingTime(data, size_t(size)) : std::nullopt;
    const bool newScene = when && m_lastTime && (*when < *m_lastTime || *when - *m_lastTime > 1);
    if (when) m_lastTime = when;
    // A file holds frames of one line system only.
    const bool otherSystem = m_writer && m_writer->frames() > 0 && m_frameBytes != uint32_t(size);
    if (m_writer && m_writer->frames() > 0 && (newScene || otherSystem || projected(uint32_t(size)) > m_limit)) {
      const HRESULT closed = closePiece();
      if (failed(closed)) return fail("the file could not be closed");
      if (closed == S_FALSE) return fail("the disk refused some of its bytes, or it could not take its place");
      ++m_piece;
    }
    if (!m_writer && failed(openPiece())) return fail("the next file could not be made");
    // The disk refused bytes sent while the file was written: the take ends
    // here, as it would where a write fails.
    if (const int err = m_file.flushError()) return fail(std::strerror(err));
    if (m_writer->frames() == 0) m_frameBytes = uint32_t(size);
    if (failed(m_writer->addFrame(data, size_t(size)))) return fail(std::strerror(errno ? errno : ENOSPC));
    return S_OK;
  }

  HRESULT endOfStream()
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    closePiece();
    return S_OK;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_IDvSplitWriter) return static_cast<IDvSplitWriter*>(this);
    return Unknown::GetInterface(iid);
  }

private:
  // The file's bytes with one more frame of that size and the indexes for
  // all of them: the header, each frame's chunk with its entries in the
  // standard and the compatibility index, and a part's headers each 1 GB.
  int64_t projected(uint32_t size) const
  {
    const int64_t n = m_writer->frames() + 1;
    const int64_t frames = n * (8 + int64_t(size));
    return 65536 + frames + n * 24 + (frames / DvType1Writer::kPartLimit + 1) * 4096;
  }

  HRESULT openPiece()
  {
    std::string name = DvPieceName(m_name, m_piece);
    // A later file never replaces one that is there already; the names it
    // passed are told with the name it got.
    std::vector<std::string> passed;
    while (m_piece > 0 && fileExists(name) && m_piece < 100000) {
      passed.push_back(name);
      name = DvPieceName(m_name, ++m_piece);
    }
    // A take never replaces a file that took its name while it ran.
    if (!m_file.begin(name)) {
      Trace("DV Split Writer: cannot create " + name + ": " + std::strerror(errno));
      return E_FAIL;
    }
    if (!passed.empty()) {
      std::string note = "The next piece of the take goes to '" + name + "': ";
      for (size_t k = 0; k < passed.size(); ++k) note += (k ? ", '" : "'") + passed[k] + "'";
      note += passed.size() == 1 ? " holds another file." : " hold other files.";
      m_notes.push_back(note);
      Trace("DV Split Writer: " + note);
    }
    m_current = name;
    m_fd = m_file.fd();
    m_writer = std::make_unique<DvType1Writer>(fileSink(m_fd), true);
    return S_OK;
  }

  // Ends the file with its whole frames and puts it in place; a file
  // without a frame goes. S_FALSE: kept, but the disk refused some of it or
  // its commit could not finish.
  HRESULT closePiece()
  {
    if (!m_file.open()) return S_OK;
    std::unique_ptr<DvType1Writer> w = std::move(m_writer);
    const int fd = m_fd;
    m_fd = -1;
    if (!w || w->frames() == 0) {
      m_file.drop();
      return S_OK;
    }
    HRESULT hr = w->finish();
    if (failed(hr)) hr = salvage(fd, *w);
    if (failed(hr)) {
      // Not even its whole frames could be closed into a file: it is kept
      // as it is all the same, its frames there for a recovery to find.
      Trace("DV Split Writer: " + m_current + " could not be closed");
      m_incomplete = true;
    }
    const TakeSink::End end = m_file.finish(-1);
    // A disk that refused some of it leaves the take incomplete; the file
    // is still what the take has of it.
    if (end.diskError) {
      Trace("DV Split Writer: the disk refused some of " + m_current + ": " + std::strerror(end.diskError));
      m_incomplete = true;
    }
    if (!end.kept) {
      Trace("DV Split Writer: " + m_current + " could not be put in place");
      m_incomplete = true;
      return E_FAIL;
    }
    if (!end.note.empty()) m_notes.push_back(end.note);
    if (end.unfinished) m_incomplete = true;
    m_done.push_back(end.file);
    if (failed(hr)) return E_FAIL;
    return end.diskError || end.unfinished ? S_FALSE : S_OK;
  }

  // A file the disk or a size limit cut short: the type-1 writer closes it
  // within the bytes it holds (leaving out the fewest last frames that make
  // room for its indexes), and what the cut frame left behind goes.
  HRESULT salvage(int fd, DvType1Writer& w)
  {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return E_FAIL;
    const int64_t before = w.frames();
    if (!w.salvage(st.st_size) || ::ftruncate(fd, off_t(w.size())) != 0) return E_FAIL;
    Trace("DV Split Writer: " + m_current + " ends with " + std::to_string(w.frames()) + " of its " +
          std::to_string(before) + " frames");
    return S_OK;
  }

  HRESULT fail(const std::string& why)
  {
    if (m_failed) return E_FAIL;
    m_failed = m_incomplete = true;
    Trace("DV Split Writer: writing " + m_current + " failed: " + why);
    closePiece();
    if (auto* graph = Graph()) graph->Notify(EC_ERRORABORT, intptr_t(E_FAIL), 0);
    return E_FAIL;
  }

  friend class SplitInput;
  SplitInput m_in;
  std::string m_name, m_current;
  int64_t m_limit = kDvSplitMaxBytes;
  bool m_scenes = false;
  std::optional<int64_t> m_lastTime;
  int m_piece = 0;
  TakeSink m_file;
  int m_fd = -1;
  std::vector<std::string> m_notes; // for the user: the names passed and where pieces went
  std::unique_ptr<DvType1Writer> m_writer;
  std::vector<std::string> m_done;
  bool m_failed = false;
  // Since the run began: a write failed, or a file could not be put in place.
  bool m_incomplete = false;
  // The frame size (line system) of the file being written.
  uint32_t m_frameBytes = 0;
};

HRESULT SplitInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_owner->receive(s);
}

HRESULT SplitInput::EndOfStream() { return m_owner->endOfStream(); }

} // namespace

FilterPtr makeDvSplitWriter() { return std::make_shared<DvSplitWriter>(); }

std::string DvPieceName(const std::string& name, int n)
{
  if (n <= 0) return name;
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string base = hasExt ? name.substr(0, dot) : name;
  const std::string ext = hasExt ? name.substr(dot) : std::string();
  std::string number = std::to_string(n);
  if (number.size() < 2) number.insert(0, 1, '0');
  return base + number + ext;
}

std::optional<int64_t> DvRecordingTime(const uint8_t* frame, size_t size)
{
  if (!frame || size < 6 * kDifBlock) return std::nullopt;
  // The packs of the first DIF sequence: its three VAUX blocks, then its
  // two subcode blocks.
  const uint8_t* date = nullptr;
  const uint8_t* time = nullptr;
  const auto look = [&](const uint8_t* pack) {
    if (pack[0] == 0x62 && !date) date = pack;
    if (pack[0] == 0x63 && !time) time = pack;
  };
  for (int b = 3; b <= 5; ++b)
    for (int i = 0; i < 15; ++i) look(frame + size_t(b) * kDifBlock + 3 + size_t(i) * 5);
  if (!date || !time) {
    date = time = nullptr;
    for (int b = 1; b <= 2; ++b)
      for (int i = 0; i < 6; ++i) look(frame + size_t(b) * kDifBlock + 3 + size_t(i) * 8 + 3);
  }
  if (!date || !time) return std::nullopt;
  const int day = bcd(date[2], 0x3), month = bcd(date[3], 0x1), yy = bcd(date[4], 0xF);
  const int sec = bcd(time[2], 0x7), min = bcd(time[3], 0x7), hour = bcd(time[4], 0x3);
  if (day < 1 || day > 31 || month < 1 || month > 12 || yy < 0 || sec < 0 || sec > 59 || min < 0 || min > 59 ||
      hour < 0 || hour > 23)
    return std::nullopt;
  const int year = yy < 70 ? 2000 + yy : 1900 + yy;
  return daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + min * 60 + sec;
}

namespace {

// A file's bytes a block at a time: a walk that moves a few bytes at a time
// reads each byte once, one that jumps reads only where it lands.
class ByteWindow {
public:
  static constexpr size_t kBlock = size_t(1) << 18;

  ByteWindow(const ByteReader& read, int64_t size) : m_read(read), m_size(size), m_buf(kBlock) {}

  // n bytes at `at` (n at most a block), or null where the file (or what
  // could be read of it) ends first.
  const uint8_t* get(int64_t at, size_t n)
  {
    if (at < 0 || n > kBlock || at + int64_t(n) > m_size) return nullptr;
    if (at >= m_start && at + int64_t(n) <= m_start + int64_t(m_have)) return m_buf.data() + (at - m_start);
    m_start = at;
    m_have = m_read(at, m_buf.data(), size_t(std::min<int64_t>(int64_t(kBlock), m_size - at)));
    return m_have >= n ? m_buf.data() : nullptr;
  }
  // The bytes the last get left readable from `at` on without a read.
  size_t ahead(int64_t at) const { return size_t(m_start + int64_t(m_have) - at); }
  // Whether the reader stopped short of the file's end.
  bool shortRead() const { return m_have < size_t(std::min<int64_t>(int64_t(kBlock), m_size - m_start)); }

private:
  const ByteReader& m_read;
  int64_t m_size;
  std::vector<uint8_t> m_buf;
  int64_t m_start = 0;
  size_t m_have = 0;
};

constexpr size_t kDvHead = 8 + 4 * kDifBlock;

bool isDvChunk(const uint8_t* head, uint32_t system)
{
  const uint32_t bytes = le32(head + 4);
  return isFrameTag(head) && (system == 0 || bytes == system) && looksLikeDvFrame(head + 8, kDvHead - 8, bytes);
}

// A chunk of stream data: two digits, then "dc", "db", "wb", "pc", "tx" or
// "__".
bool isStreamTag(const uint8_t* p)
{
  const auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  if (!digit(p[0]) || !digit(p[1])) return false;
  const char a = char(p[2]), b = char(p[3]);
  return (a == 'd' && (b == 'c' || b == 'b')) || (a == 'w' && b == 'b') || (a == 'p' && b == 'c') ||
         (a == 't' && b == 'x') || (a == '_' && b == '_');
}

bool isFourcc(const uint8_t* p)
{
  return std::all_of(p, p + 4, [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// The largest chunk a cut frame is taken for: a chunk that claims more and
// runs past the end may hide anything behind it.
constexpr uint32_t kLargestFrame = 1u << 24;

// Whether whole chunks of stream data lie in the bytes from `at` on, found
// by their tags where no chunk walk reaches (behind a chunk whose size
// claims more than the file has): DV frames only, or of another kind.
CutOffHolds chunksBehind(ByteWindow& w, int64_t at, int64_t size)
{
  bool dv = false;
  while (at + 8 <= size) {
    const uint8_t* h = w.get(at, 8);
    if (!h) return w.shortRead() ? CutOffHolds::Unknown : (dv ? CutOffHolds::DvFrames : CutOffHolds::Nothing);
    const size_t have = w.ahead(at);
    size_t i = 0;
    while (i + 8 <= have && !isStreamTag(h + i)) ++i;
    if (i + 8 > have) {
      at += int64_t(have) - 7;
      continue;
    }
    at += int64_t(i);
    const uint32_t n = le32(h + i + 4);
    if (n == 0 || at + 8 + int64_t(n) > size) {
      ++at;
      continue;
    }
    const uint8_t* d = n >= kDvHead - 8 ? w.get(at, kDvHead) : nullptr;
    if (!d || !isDvChunk(d, 0)) return CutOffHolds::OtherFrames;
    dv = true;
    at += 8 + int64_t(n);
  }
  return dv ? CutOffHolds::DvFrames : CutOffHolds::Nothing;
}

// An AVI from its first chunk on, every list entered (a cut-off file's list
// sizes are not written yet): whether a whole chunk of stream data is a DV
// frame or of another kind.
CutOffHolds inspectAvi(ByteWindow& w, int64_t size)
{
  bool dv = false;
  int64_t at = 12;
  while (at + 8 <= size) {
    const uint8_t* h = w.get(at, 12 <= size - at ? 12 : 8);
    if (!h) return w.shortRead() ? CutOffHolds::Unknown : (dv ? CutOffHolds::DvFrames : CutOffHolds::Nothing);
    if (!isFourcc(h)) return dv ? CutOffHolds::DvFrames : CutOffHolds::Unknown;
    const uint32_t id = le32(h), n = le32(h + 4);
    if (id == fourcc("RIFF") || id == fourcc("LIST")) {
      at += 12;
      continue;
    }
    const int64_t end = at + 8 + int64_t(n);
    if (end > size) {
      // A frame the end cut ends the file. Any other chunk that claims
      // more than the file has is no proof that nothing follows: its
      // size may be wrong, with whole frames behind it.
      if (isStreamTag(h) && n <= kLargestFrame) break;
      const CutOffHolds behind = chunksBehind(w, at + 8, size);
      if (behind == CutOffHolds::OtherFrames || behind == CutOffHolds::Unknown) return behind;
      if (dv || behind == CutOffHolds::DvFrames) return CutOffHolds::DvFrames;
      return n > kLargestFrame ? CutOffHolds::Unknown : CutOffHolds::Nothing;
    }
    if (isStreamTag(h) && n > 0) {
      const uint8_t* d = n >= kDvHead - 8 ? w.get(at, kDvHead) : nullptr;
      if (d && isDvChunk(d, 0)) dv = true;
      else return CutOffHolds::OtherFrames;
    }
    at = end + (n & 1);
  }
  return dv ? CutOffHolds::DvFrames : CutOffHolds::Nothing;
}

// What a media packet that the end cut holds, from its bytes after the
// packet's start code and length on: a video packet with two start codes
// in it may hold a whole picture (a stream written with large packets holds
// many in one packet); sound or private data of more than a few bytes may
// hold a whole frame of its own.
CutOffHolds cutPacket(ByteWindow& w, uint8_t code, int64_t from, int64_t size)
{
  const size_t n = size_t(std::min<int64_t>(size - from, 0xFFFF));
  const uint8_t* b = n > 0 ? w.get(from, n) : nullptr;
  if (!b) return n > 0 && w.shortRead() ? CutOffHolds::Unknown : CutOffHolds::Nothing;
  if (code < 0xE0) return n > 16 ? CutOffHolds::Unknown : CutOffHolds::Nothing;
  int starts = 0;
  for (size_t i = 0; i + 3 < n && starts < 2; ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      ++starts;
      i += 3;
    }
  return starts >= 2 ? CutOffHolds::OtherFrames : CutOffHolds::Nothing;
}

// An MPEG program stream from its first pack on: whether a whole packet of
// a video, audio or private stream comes before the end, or a cut one that
// may hold whole frames.
CutOffHolds inspectProgramStream(ByteWindow& w, int64_t size)
{
  int64_t at = 0;
  while (at + 4 <= size) {
    const uint8_t* h = w.get(at, std::min<int64_t>(14, size - at));
    if (!h) return w.shortRead() ? CutOffHolds::Unknown : CutOffHolds::Nothing;
    if (h[0] != 0 || h[1] != 0 || h[2] != 1) return CutOffHolds::Unknown;
    const uint8_t code = h[3];
    int64_t unit = 0;
    if (code == 0xB9) {
      unit = 4;
    } else if (code == 0xBA) {
      if (at + 14 > size) break;
      if ((h[4] & 0xC0) == 0x40) unit = 14 + (h[13] & 7);
      else if ((h[4] & 0xF0) == 0x20) unit = 12;
      else return CutOffHolds::Unknown;
    } else if (code >= 0xBB) {
      if (at + 6 > size) break;
      const uint32_t length = uint32_t(h[4]) << 8 | h[5];
      unit = 6 + int64_t(length);
      const bool media = code == 0xBD || (code >= 0xC0 && code <= 0xEF);
      if (media && length > 0 && at + unit <= size) return CutOffHolds::OtherFrames;
      if (media && length > 0) return cutPacket(w, code, at + 6, size);
    } else {
      return CutOffHolds::Unknown;
    }
    if (at + unit > size) break;
    at += unit;
  }
  return CutOffHolds::Nothing;
}

bool allZero(ByteWindow& w, int64_t size)
{
  for (int64_t at = 0; at < size;) {
    const size_t n = size_t(std::min<int64_t>(int64_t(ByteWindow::kBlock), size - at));
    const uint8_t* b = w.get(at, n);
    if (!b || std::any_of(b, b + n, [](uint8_t c) { return c != 0; })) return false;
    at += int64_t(n);
  }
  return true;
}

bool isMediaTarget(const std::string& name)
{
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == "avi" || ext == "mpg" || ext == "mpeg" || ext == "dv" || ext == "dif";
}

// Reads a file through a descriptor; nothing more once `stop` is true.
ByteReader fileReader(int fd, const std::atomic<bool>* stop)
{
  return [fd, stop](int64_t at, uint8_t* to, size_t n) -> size_t {
    if (stop && stop->load()) return 0;
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, to + got, n - got, off_t(at + int64_t(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    return got;
  };
}

} // namespace

namespace {

// A DV frame's chunk found by the scan: where its data begins, its size.
struct DvChunk {
  int64_t at;
  uint32_t bytes;
};

// The whole DV frames' chunks of a cut-off type-1 DV AVI, in file order; of
// the first frame's line system only, or of both.
std::vector<DvChunk> scanDv(const ByteReader& read, int64_t size, bool oneSystem)
{
  std::vector<DvChunk> found;
  uint32_t system = 0;
  ByteWindow w(read, size);
  int64_t at = 12; // past "RIFF", its size and "AVI "
  while (at >= 0 && at + int64_t(kDvHead) <= size) {
    // A chunk where the last one ended: the common case.
    const uint8_t* head = w.get(at, kDvHead);
    if (!head) break;
    const uint32_t bytes = le32(head + 4);
    if (isDvChunk(head, system) && at + 8 + int64_t(bytes) <= size) {
      if (oneSystem) system = bytes;
      found.push_back({at + 8, bytes});
      at += 8 + int64_t(bytes) + (bytes & 1);
      continue;
    }
    // Otherwise the next place a chunk of a frame may begin, searched in
    // the bytes at hand before any more are read.
    int64_t next = at + 1;
    bool tag = false;
    while (!tag && next + 4 <= size) {
      const uint8_t* b = w.get(next, 4);
      if (!b) break;
      const size_t have = w.ahead(next);
      size_t i = 0;
      while (i + 4 <= have && !isFrameTag(b + i)) ++i;
      if (i + 4 <= have) tag = true;
      next += int64_t(tag ? i : have - 3);
    }
    if (!tag) break;
    at = next;
  }
  return found;
}

} // namespace

std::vector<int64_t> DvScanFrames(const ByteReader& read, int64_t size, uint32_t* frameBytes)
{
  const std::vector<DvChunk> chunks = scanDv(read, size, true);
  std::vector<int64_t> found;
  found.reserve(chunks.size());
  for (const DvChunk& c : chunks) found.push_back(c.at);
  if (frameBytes) *frameBytes = chunks.empty() ? 0 : chunks.front().bytes;
  return found;
}

CutOffHolds InspectCutOff(const ByteReader& read, int64_t size)
{
  if (size <= 0) return CutOffHolds::Nothing;
  CutOffHolds holds = CutOffHolds::Unknown;
  {
    ByteWindow w(read, size);
    const uint8_t* h = w.get(0, size_t(std::min<int64_t>(size, int64_t(4 * kDifBlock))));
    if (!h) return CutOffHolds::Unknown;
    const uint32_t frame = (h[3] & 0x80) ? 144000 : 120000;
    if (size >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "AVI ", 4) == 0)
      holds = inspectAvi(w, size);
    else if (size >= 4 && h[0] == 0 && h[1] == 0 && h[2] == 1 && h[3] == 0xBA)
      holds = inspectProgramStream(w, size);
    // A raw DV stream.
    else if (size >= int64_t(4 * kDifBlock) && looksLikeDvFrame(h, 4 * kDifBlock, frame))
      holds = size >= frame ? CutOffHolds::OtherFrames : CutOffHolds::Nothing;
    // The type-1 DV writer writes its header last: a file cut off before it
    // is zeros up to its first frame's chunk.
    else if (!scanDv(read, size, false).empty())
      return CutOffHolds::DvFrames;
    else
      return allZero(w, size) ? CutOffHolds::Nothing : CutOffHolds::Unknown;
  }
  // "Nothing" only where no whole DV frame is found either, whatever the
  // file looked like up to then.
  if (holds == CutOffHolds::Nothing && !scanDv(read, size, false).empty()) return CutOffHolds::DvFrames;
  return holds;
}

namespace {

// Removes the file at path when it is still the one open at fd (claimed),
// not one that came under its name since: 0, or -1 with errno.
int removeIfSame(const std::string& path, int fd)
{
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::lstat(path.c_str(), &b) != 0) return -1;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    errno = EEXIST;
    return -1;
  }
  return ::unlink(path.c_str());
}

// Writes the frames at those positions as a new type-1 DV AVI at target,
// which must not exist (checked again just before it takes its name): the
// frames written, or -1 with `error` set (0 when `stop` came first).
int64_t writeRecovered(const ByteReader& read, const std::vector<DvChunk>& frames, const std::string& target,
                       const std::atomic<bool>* stop, int* error)
{
  *error = 0;
  KLSafeFile out(target.c_str(), KLSafeRole::Recovery);
  if (!out.file()) {
    *error = errno ? errno : EIO;
    return -1;
  }
  const int fd = fileno(out.file());
  DvType1Writer w(fileSink(fd), true);
  std::vector<uint8_t> frame;
  int64_t unsynced = 0;
  for (const DvChunk& c : frames) {
    if (stop && stop->load()) return -1;
    frame.resize(c.bytes);
    if (read(c.at, frame.data(), frame.size()) != frame.size()) {
      *error = (stop && stop->load()) ? 0 : EIO;
      return -1;
    }
    errno = 0;
    if (failed(w.addFrame(frame.data(), frame.size()))) {
      *error = errno ? errno : ENOSPC;
      return -1;
    }
    // Written out as it goes, so that the last flush before the file
    // takes its name (and a stop) never waits long.
    unsynced += int64_t(frame.size());
    if (unsynced >= (int64_t(32) << 20)) {
      ::fdatasync(fd);
      unsynced = 0;
    }
  }
  if (stop && stop->load()) return -1;
  errno = 0;
  if (failed(w.finish())) {
    *error = errno ? errno : ENOSPC;
    return -1;
  }
  // A file that came meanwhile is not replaced.
  if (fileExists(target)) {
    *error = EEXIST;
    return -1;
  }
  if (out.commit() != 1) {
    *error = errno ? errno : EIO;
    return -1;
  }
  return w.frames();
}

} // namespace

std::vector<CutOffFile> FindCutOffFiles(const std::string& folder, const std::string& target, int64_t process)
{
  std::vector<CutOffFile> found;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // "<target>.tmp<process>.<count>", a recovery's copy with its mark
    // after it; an export's new files are the exports' own to tidy.
    KLSafeTempName temp;
    if (!KLSafeTempName::read(name, &temp) || temp.mark == KLSafeMark::Export) continue;
    const bool recovery = temp.mark == KLSafeMark::Recovery;
    const std::string& meant = temp.target;
    if (target.empty() ? !isMediaTarget(meant) : meant != target) continue;
    const int64_t p = temp.process;
    if (process != 0 && p != process) continue;
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat st {};
    // Only files of their own: a link leads elsewhere.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A take its writer kept under this name when no other could be given
    // to it is finished, not cut off.
    if (KLSafeIsKept(path.c_str())) continue;
    // Its writer's, as long as the writer holds its lock; where the file
    // system cannot say, listed to be named, never touched.
    const KLSafeClaim claim(path);
    if (!claim.claimed() && !claim.cannotSay()) continue;
    const std::string within = folder.empty() ? std::string(".") + "/" : folder + "/";
    found.push_back(CutOffFile{path, within + meant, p, recovery, claim.cannotSay()});
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const CutOffFile& a, const CutOffFile& b) { return a.path < b.path; });
  return found;
}

CutOffResult RecoverCutOffFile(const CutOffFile& file, const std::atomic<bool>* stop)
{
  CutOffResult r;
  r.file = file;
  const auto stopped = [&] { return stop && stop->load(); };
  // Held until the file is recovered, removed or left: no writer has it
  // meanwhile, and no second recovery makes a second copy of it.
  const KLSafeClaim claim(file.path);
  struct stat st {};
  if (claim.cannotSay()) {
    r.outcome = CutOffResult::CannotSay;
    return r;
  }
  if (!claim.claimed() || ::fstat(claim.fd(), &st) != 0) {
    r.outcome = CutOffResult::Busy;
    return r;
  }
  const auto remove = [&] {
    if (removeIfSame(file.path, claim.fd()) == 0) {
      r.outcome = CutOffResult::Removed;
    } else {
      r.outcome = CutOffResult::Left;
      r.error = errno;
    }
    return r;
  };
  // A recovery cut off: its take's own temporary is still there, whole.
  if (file.recovery) return remove();
  const ByteReader read = fileReader(claim.fd(), stop);
  const CutOffHolds holds = InspectCutOff(read, st.st_size);
  // A look cut short says nothing.
  if (stopped()) {
    r.outcome = CutOffResult::Stopped;
    return r;
  }
  if (holds == CutOffHolds::Nothing) return remove();
  if (holds != CutOffHolds::DvFrames) return r;

  // The frames of each line system, in the order the systems came.
  std::vector<std::vector<DvChunk>> systems;
  for (const DvChunk& c : scanDv(read, st.st_size, false)) {
    auto it = std::find_if(systems.begin(), systems.end(), [&](const auto& s) { return s.front().bytes == c.bytes; });
    if (it == systems.end()) systems.push_back({c});
    else it->push_back(c);
  }
  if (stopped()) {
    r.outcome = CutOffResult::Stopped;
    return r;
  }
  // The take's own name when that is free, otherwise one beside it.
  const size_t slash = file.target.rfind('/');
  const size_t dot = file.target.rfind('.');
  const std::string base =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? file.target.substr(0, dot) : file.target;
  const auto freeName = [&] {
    std::string name = base + ".avi";
    for (int n = 1; n < 1000 && (fileExists(name) || std::count(r.recovered.begin(), r.recovered.end(), name)); ++n)
      name = base + "-recovered" + (n > 1 ? std::to_string(n) : std::string()) + ".avi";
    return fileExists(name) ? std::string() : name;
  };
  for (const std::vector<DvChunk>& frames : systems) {
    const std::string target = freeName();
    int error = EEXIST;
    const int64_t written = target.empty() ? -1 : writeRecovered(read, frames, target, stop, &error);
    if (written <= 0) {
      // All of it or nothing: the files made so far are this recovery's
      // own, and the temporary stays for the next time.
      for (const std::string& made : r.recovered) ::unlink(made.c_str());
      r.recovered.clear();
      r.frames = 0;
      r.outcome = stopped() ? CutOffResult::Stopped : CutOffResult::Left;
      r.error = stopped() ? 0 : (error ? error : EIO);
      return r;
    }
    r.recovered.push_back(target);
    r.frames += written;
  }
  if (r.recovered.empty()) return r;
  r.outcome = CutOffResult::Recovered;
  removeIfSame(file.path, claim.fd());
  return r;
}

struct CutOffRecovery::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::tuple<uint64_t, std::string, std::string, int64_t>> queue;
  uint64_t next = 0;
  std::atomic<bool> stop{false};
  Report report;
  std::thread thread;

  void run()
  {
    for (;;) {
      std::tuple<uint64_t, std::string, std::string, int64_t> job;
      {
        std::unique_lock<std::mutex> g(lock);
        wake.wait(g, [this] { return stop.load() || !queue.empty(); });
        if (stop.load()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      const auto& [id, folder, target, process] = job;
      std::vector<CutOffResult> results;
      bool done = false;
      for (const CutOffFile& f : FindCutOffFiles(folder, target, process)) {
        CutOffResult r;
        r.file = f;
        r.outcome = CutOffResult::Stopped;
        if (!stop.load()) r = RecoverCutOffFile(f, &stop);
        const bool stopped = r.outcome == CutOffResult::Stopped;
        done = done || !stopped;
        results.push_back(std::move(r));
        if (stopped) break;
      }
      // What was done before a stop is still told: a file recovered and
      // its temporary gone must not go unsaid.
      if (!stop.load() || done) report(id, results);
      if (stop.load()) return;
    }
  }
};

CutOffRecovery::CutOffRecovery(Report report) : m_state(std::make_shared<State>())
{
  m_state->report = std::move(report);
}

CutOffRecovery::~CutOffRecovery()
{
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->stop = true;
  }
  m_state->wake.notify_all();
  if (m_state->thread.joinable()) m_state->thread.join();
}

uint64_t CutOffRecovery::search(const std::string& folder, const std::string& target, int64_t process)
{
  std::lock_guard<std::mutex> g(m_state->lock);
  const uint64_t id = ++m_state->next;
  m_state->queue.emplace_back(id, folder, target, process);
  if (!m_state->thread.joinable()) {
    State* s = m_state.get();
    m_state->thread = std::thread([s] { s->run(); });
  }
  m_state->wake.notify_one();
  return id;
}

} // namespace fg
