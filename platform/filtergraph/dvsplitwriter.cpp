// "DV Split Writer" and the recovery of cut-off DV AVI files: both lay their
// files out with the layer's type-1 DV AVI writer and write them through the
// one safe writer.
#include "internal.h"
#include "klcapture.h"
#include "kldvsplitwriter.h"
#include "klsafefile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fg {

const Guid CLSID_DvSplitWriter{0x4b4c46b0u, 0x7a31, 0x4d52, {0xa1, 0x9e, 0x5c, 0x3b, 0x20, 0x4e, 0x71, 0x8d}};
const Guid IID_IDvSplitWriter{0x4b4c46b1u, 0x7a31, 0x4d52, {0xa1, 0x9e, 0x5c, 0x3b, 0x20, 0x4e, 0x71, 0x8d}};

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

  HRESULT Pause() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (state() == FilterState::Stopped && m_in.ConnectedTo()) {
      if (m_name.empty()) return E_FAIL;
      closePiece();
      m_failed = m_incomplete = false;
      m_piece = 0;
      m_lastTime.reset();
      // The first file is there from the start, as the single-file writer's
      // is; the later ones come with their first frame.
      if (failed(openPiece())) return E_FAIL;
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
      if (failed(closePiece())) return fail("the file could not be closed");
      ++m_piece;
    }
    if (!m_writer && failed(openPiece())) return fail("the next file could not be made");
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
    // A later file never replaces one that is there already.
    while (m_piece > 0 && fileExists(name) && m_piece < 100000) name = DvPieceName(m_name, ++m_piece);
    m_file = std::make_unique<KLSafeFile>(name.c_str());
    if (!m_file->file()) {
      Trace("DV Split Writer: cannot create " + name + ": " + std::strerror(errno));
      m_file.reset();
      return E_FAIL;
    }
    m_current = name;
    m_fd = fileno(m_file->file());
    m_writer = std::make_unique<DvType1Writer>(fileSink(m_fd), true);
    return S_OK;
  }

  // Ends the file with its whole frames and puts it in place; a file
  // without a frame goes.
  HRESULT closePiece()
  {
    if (!m_file) return S_OK;
    std::unique_ptr<KLSafeFile> f = std::move(m_file);
    std::unique_ptr<DvType1Writer> w = std::move(m_writer);
    const int fd = m_fd;
    m_fd = -1;
    if (!w || w->frames() == 0) return S_OK;
    HRESULT hr = w->finish();
    if (failed(hr)) hr = salvage(fd, *w);
    if (failed(hr) || f->commit() != 1) {
      Trace("DV Split Writer: " + m_current + " could not be put in place");
      m_incomplete = true;
      return E_FAIL;
    }
    m_done.push_back(m_current);
    return S_OK;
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
  std::unique_ptr<KLSafeFile> m_file;
  int m_fd = -1;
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

std::vector<int64_t> DvScanFrames(const ByteReader& read, int64_t size, uint32_t* frameBytes)
{
  std::vector<int64_t> found;
  uint32_t system = 0;
  constexpr size_t kHead = 8 + 4 * kDifBlock;
  constexpr size_t kBlock = 1 << 16;
  std::vector<uint8_t> buf(kBlock + kHead);
  int64_t at = 12; // past "RIFF", its size and "AVI "
  while (at >= 0 && at + int64_t(kHead) <= size) {
    // A chunk where the last one ended: the common case, one small read.
    uint8_t head[kHead];
    if (read(at, head, kHead) != kHead) break;
    const uint32_t bytes = le32(head + 4);
    if (isFrameTag(head) && (system == 0 || bytes == system) && looksLikeDvFrame(head + 8, kHead - 8, bytes) &&
        at + 8 + int64_t(bytes) <= size) {
      system = bytes;
      found.push_back(at + 8);
      at += 8 + int64_t(bytes) + (bytes & 1);
      continue;
    }
    // Otherwise the next place a chunk of a frame may begin.
    const size_t n = read(at + 1, buf.data(), std::min<int64_t>(int64_t(buf.size()), size - at - 1));
    if (n < 4) break;
    size_t i = 0;
    while (i + 4 <= n && !isFrameTag(buf.data() + i)) ++i;
    at += 1 + int64_t(i);
  }
  if (frameBytes) *frameBytes = system;
  return found;
}

int64_t DvRecoverFile(const std::string& cutOff, const std::string& target)
{
  if (fileExists(target)) return -1;
  const int in = ::open(cutOff.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return -1;
  struct stat st {};
  int64_t written = -1;
  if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
    const ByteReader read = [in](int64_t at, uint8_t* to, size_t n) -> size_t {
      size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(in, to + got, n - got, off_t(at + int64_t(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
      }
      return got;
    };
    uint32_t frameBytes = 0;
    const std::vector<int64_t> frames = DvScanFrames(read, st.st_size, &frameBytes);
    if (frames.empty()) written = 0;
    if (!frames.empty()) {
      KLSafeFile out(target.c_str());
      if (out.file()) {
        DvType1Writer w(fileSink(fileno(out.file())), true);
        std::vector<uint8_t> frame(frameBytes);
        bool ok = true;
        for (int64_t at : frames)
          if (read(at, frame.data(), frame.size()) != frame.size() || failed(w.addFrame(frame.data(), frame.size()))) {
            ok = false;
            break;
          }
        // Checked again just before the file takes its name: a file that
        // came meanwhile is not replaced.
        if (ok && succeeded(w.finish()) && !fileExists(target) && out.commit() == 1) written = w.frames();
      }
    }
  }
  ::close(in);
  return written;
}

} // namespace fg
