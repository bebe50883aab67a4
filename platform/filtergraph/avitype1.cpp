// The type-1 DV AVI the multiplexer writes for an interleaved DV input:
// libavformat's AVI muxer knows no interleaved stream, so the RIFF parts,
// the OpenDML super and standard indexes and the old-style index are laid
// out here. Frames go out as they come; the header of the first part, whose
// counts are known only at the end, is written last, over room the first
// frame's write took for it: a file that can grow no more can still be
// closed within the bytes it holds.
#include "internal.h"

#include <algorithm>
#include <cstring>

namespace fg {

namespace {

constexpr uint32_t cc(const char (&s)[5]) { return fourcc(s); }

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
  put32(b, at, uint32_t(v));
  put32(b, at + 4, uint32_t(v >> 32));
}

// Positions of the first part's headers.
constexpr size_t kAvih = 24, kStrl = 88, kStrh = 100, kStrf = 164, kIndx = 204;
constexpr size_t kIndxBytes = 24 + 16 * size_t(DvType1Writer::kSuperEntries);
constexpr size_t kOdml = kIndx + 8 + kIndxBytes, kDmlh = kOdml + 12, kMovi = kDmlh + 8 + 248;
constexpr size_t kHeaderEnd = kMovi + 12; // the first frame's chunk

// The DV auxiliary packs of the stream format block, as DV AVI files of 625
// and 525 lines carry them.
const uint8_t kPalFormat[24] = {0xD0, 0x30, 0xE0, 0xD1, 0x3F, 0xCF, 0xA0, 0xFF, 0xD0, 0x3F, 0xE0, 0xD1,
                                0x3F, 0xCF, 0xA0, 0xFF, 0xFF, 0xFF, 0x20, 0xFF, 0x3F, 0xC8, 0xFD, 0xFF};
const uint8_t kNtscFormat[24] = {0xC0, 0x00, 0xC0, 0xC0, 0x3F, 0xCF, 0xA0, 0xFF, 0xC0, 0x01, 0xC0, 0xC0,
                                 0x3F, 0xCF, 0xA0, 0xFF, 0xFF, 0xFF, 0x80, 0xFF, 0x3F, 0xC8, 0xFC, 0xFF};

} // namespace

DvType1Writer::DvType1Writer(ByteSink sink, bool compatibilityIndex, int64_t partLimit)
    : m_sink(std::move(sink)), m_compat(compatibilityIndex), m_partLimit(partLimit)
{
  m_partStart = 0;
  m_moviStart = int64_t(kMovi) + 8;
  m_end = int64_t(kHeaderEnd);
}

HRESULT DvType1Writer::put(int64_t at, const std::vector<uint8_t>& bytes)
{
  const HRESULT hr = m_sink(at, bytes.data(), bytes.size(), nullptr, 0);
  if (failed(hr)) m_failed = true;
  return hr;
}

int64_t DvType1Writer::indexBytes(size_t frames) const
{
  const int64_t ix = 8 + 24 + 8 * int64_t(frames);
  return ix + (m_super.empty() && m_compat ? 8 + 16 * int64_t(frames) : 0);
}

HRESULT DvType1Writer::addFrame(const uint8_t* frame, size_t size)
{
  if (m_failed) return E_FAIL;
  if (!frame || (size != 144000 && size != 120000)) return E_FAIL;
  const bool pal = (frame[3] & 0x80) != 0;
  if (pal != (size == 144000)) return E_FAIL;
  if (m_frameSize == 0) {
    m_frameSize = uint32_t(size);
    m_pal = pal;
  } else if (size != m_frameSize) {
    return E_FAIL;
  }
  if (!m_part.empty() && m_end + 8 + int64_t(size) + indexBytes(m_part.size() + 1) - m_partStart > m_partLimit) {
    const HRESULT hr = closePart();
    if (failed(hr)) return hr;
    if (int(m_super.size()) >= kSuperEntries) return E_FAIL;
    // The next part: "RIFF" "AVIX", then its "movi" list.
    m_partStart = m_end;
    m_moviStart = m_partStart + 12 + 8;
    m_end = m_moviStart + 4;
  }
  // The first frame comes after room for the header.
  const bool opening = m_total == 0 && m_super.empty();
  std::vector<uint8_t> head(opening ? kHeaderEnd + 8 : 8, 0);
  const size_t at = head.size() - 8;
  put32(head, at, cc("00__"));
  put32(head, at + 4, uint32_t(size));
  const HRESULT hr = m_sink(m_end - int64_t(at), head.data(), head.size(), frame, size);
  if (failed(hr)) {
    m_failed = true; // not written: not counted, and nothing after it is
    return hr;
  }
  m_part.push_back(Entry{uint32_t(m_end + 8 - m_moviStart), uint32_t(size)});
  m_end += 8 + int64_t(size);
  ++m_total;
  return S_OK;
}

HRESULT DvType1Writer::closePart()
{
  const bool first = m_super.empty();
  // The part's standard index ends its "movi" list.
  std::vector<uint8_t> ix(8 + 24 + 8 * m_part.size(), 0);
  put32(ix, 0, cc("ix00"));
  put32(ix, 4, uint32_t(ix.size() - 8));
  put16(ix, 8, 2);
  ix[11] = 1; // an index of chunks
  put32(ix, 12, uint32_t(m_part.size()));
  put32(ix, 16, cc("00__"));
  put64(ix, 20, uint64_t(m_moviStart));
  for (size_t i = 0; i < m_part.size(); ++i) {
    put32(ix, 32 + 8 * i, m_part[i].offset);
    put32(ix, 36 + 8 * i, m_part[i].size);
  }
  // Nothing changes until all of the part's closing bytes are written.
  const int64_t ixAt = m_end;
  if (failed(put(ixAt, ix))) return E_FAIL;
  int64_t end = m_end + int64_t(ix.size());
  const int64_t moviEnd = end;
  if (first) {
    if (m_compat) {
      std::vector<uint8_t> idx(8 + 16 * m_part.size(), 0);
      put32(idx, 0, cc("idx1"));
      put32(idx, 4, uint32_t(idx.size() - 8));
      for (size_t i = 0; i < m_part.size(); ++i) {
        put32(idx, 8 + 16 * i, cc("00__"));
        put32(idx, 12 + 16 * i, 0x10); // a key frame
        // From the "movi" list type to the chunk's header.
        put32(idx, 16 + 16 * i, m_part[i].offset - 8);
        put32(idx, 20 + 16 * i, m_part[i].size);
      }
      if (failed(put(end, idx))) return E_FAIL;
      end += int64_t(idx.size());
    }
  }
  // The part's "RIFF" and "movi" headers; the first part's come with the
  // file's header in finish().
  std::vector<uint8_t> heads(12, 0);
  put32(heads, 0, cc("LIST"));
  put32(heads, 4, uint32_t(moviEnd - (m_moviStart)));
  put32(heads, 8, cc("movi"));
  if (failed(put(m_moviStart - 8, heads))) return E_FAIL;
  put32(heads, 0, cc("RIFF"));
  put32(heads, 4, uint32_t(end - m_partStart - 8));
  put32(heads, 8, first ? cc("AVI ") : cc("AVIX"));
  if (failed(put(m_partStart, heads))) return E_FAIL;
  m_end = m_closedEnd = end;
  m_super.push_back(Super{ixAt, uint32_t(ix.size()), uint32_t(m_part.size())});
  if (first) m_firstPartFrames = int64_t(m_part.size());
  m_part.clear();
  return S_OK;
}

bool DvType1Writer::salvage(int64_t onDisk)
{
  if (!m_failed) return false;
  // Every write before the failure ended at or before m_end; what the
  // failed one left beyond it is room too. The closing bytes must fit
  // there, over the last frames of the open part if need be.
  const int64_t room = std::max(m_end, onDisk);
  auto endOf = [this](size_t n) {
    return n == 0 ? m_moviStart + 4 : m_moviStart + int64_t(m_part[n - 1].offset) + int64_t(m_part[n - 1].size);
  };
  size_t n = m_part.size();
  while (n > 0 && endOf(n) + indexBytes(n) > room) --n;
  if (n == 0 && m_super.empty()) return false; // not one frame fits
  // Without a whole frame the open part goes: the file ends with the part
  // before it.
  m_end = n == 0 ? m_closedEnd : endOf(n);
  m_total -= int64_t(m_part.size() - n);
  m_part.resize(n);
  m_failed = false;
  if (succeeded(finish())) return true;
  m_failed = true;
  return false;
}

HRESULT DvType1Writer::finish()
{
  if (m_failed) return E_FAIL;
  if (!m_part.empty() || m_super.empty())
    if (failed(closePart())) return E_FAIL;
  const bool pal = m_pal;
  const uint32_t frameSize = m_frameSize ? m_frameSize : (pal ? 144000 : 120000);
  std::vector<uint8_t> h(kMovi, 0); // the "movi" header was written with the part
  put32(h, 12, cc("LIST"));
  put32(h, 16, uint32_t(kMovi - 20));
  put32(h, 20, cc("hdrl"));
  put32(h, kAvih, cc("avih"));
  put32(h, kAvih + 4, 56);
  const size_t a = kAvih + 8;
  put32(h, a, pal ? 40000 : 33367);
  put32(h, a + 4, frameSize * (pal ? 25 : 30));
  put32(h, a + 12, 0x10 | 0x100); // an index; interleaved
  put32(h, a + 16, uint32_t(m_firstPartFrames));
  put32(h, a + 24, 1);
  put32(h, a + 28, frameSize + 8);
  put32(h, a + 32, 720);
  put32(h, a + 36, pal ? 576 : 480);
  put32(h, kStrl, cc("LIST"));
  put32(h, kStrl + 4, uint32_t(kOdml - kStrl - 8));
  put32(h, kStrl + 8, cc("strl"));
  put32(h, kStrh, cc("strh"));
  put32(h, kStrh + 4, 56);
  const size_t s = kStrh + 8;
  put32(h, s, cc("iavs"));
  put32(h, s + 4, cc("dvsd"));
  put32(h, s + 20, pal ? 1 : 1001);
  put32(h, s + 24, pal ? 25 : 30000);
  put32(h, s + 32, uint32_t(m_total));
  put32(h, s + 36, frameSize + 8);
  put32(h, s + 40, 0xFFFFFFFFu);
  put16(h, s + 52, 720);
  put16(h, s + 54, uint16_t(pal ? 576 : 480));
  put32(h, kStrf, cc("strf"));
  put32(h, kStrf + 4, 32);
  std::memcpy(h.data() + kStrf + 8, pal ? kPalFormat : kNtscFormat, 24);
  put32(h, kIndx, cc("indx"));
  put32(h, kIndx + 4, uint32_t(kIndxBytes));
  const size_t x = kIndx + 8;
  put16(h, x, 4);
  h[x + 3] = 0; // an index of indexes
  put32(h, x + 4, uint32_t(m_super.size()));
  put32(h, x + 8, cc("00__"));
  for (size_t i = 0; i < m_super.size(); ++i) {
    put64(h, x + 24 + 16 * i, uint64_t(m_super[i].offset));
    put32(h, x + 32 + 16 * i, m_super[i].size);
    put32(h, x + 36 + 16 * i, m_super[i].duration);
  }
  put32(h, kOdml, cc("LIST"));
  put32(h, kOdml + 4, 4 + 8 + 248);
  put32(h, kOdml + 8, cc("odml"));
  put32(h, kDmlh, cc("dmlh"));
  put32(h, kDmlh + 4, 248);
  put32(h, kDmlh + 8, uint32_t(m_total));
  // The first 12 bytes ("RIFF" and its size) came with the part. A refused
  // write here leaves every frame whole behind a header not yet written:
  // the writer counts as broken, so that salvage() writes it again.
  const std::vector<uint8_t> rest(h.begin() + 12, h.end());
  return failed(put(12, rest)) ? E_FAIL : S_OK;
}

} // namespace fg
