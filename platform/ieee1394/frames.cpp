// AV/C frames as the bus carries them, the unit's subunit list, and whole DV
// frames assembled from the DIF blocks of isochronous packets.
#include "kl1394bus.h"

#include <cstdio>

namespace fg::ieee1394 {

std::string DisplayNameOf(uint64_t guid)
{
  char s[17];
  std::snprintf(s, sizeof s, "%016llX", static_cast<unsigned long long>(guid));
  return std::string(kDisplayNamePrefix) + s;
}

std::vector<uint32_t> PackAvc(const uint8_t* frame, size_t bytes)
{
  std::vector<uint32_t> q((bytes + 3) / 4, 0);
  for (size_t i = 0; i < bytes; ++i) q[i / 4] |= uint32_t(frame[i]) << (24 - 8 * (i % 4));
  return q;
}

std::vector<uint8_t> UnpackAvc(const std::vector<uint32_t>& quadlets, size_t maxBytes)
{
  const size_t n = std::min(quadlets.size() * 4, maxBytes);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(quadlets[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::vector<uint8_t> SubunitInfoCommand()
{
  // STATUS to the unit, SUBUNIT INFO, page 0 with extension code 7.
  return {avc::STATUS, 0xFF, 0x31, 0x07, 0xFF, 0xFF, 0xFF, 0xFF};
}

bool ParseSubunitInfo(const std::vector<uint8_t>& r, Subunits* out)
{
  *out = Subunits();
  if (r.size() < 5 || (r[0] & 0x0F) != avc::STABLE || r[1] != 0xFF || r[2] != 0x31 || (r[3] & 0x70) != 0)
    return false;
  // Up to four entries: subunit type in the high five bits; 0xFF is an empty entry.
  for (size_t i = 4; i < std::min<size_t>(r.size(), 8); ++i) {
    if (r[i] == 0xFF) continue;
    const int type = r[i] >> 3;
    if (type == 4) out->tape = true;
    if (type == 7) out->camera = true;
  }
  return true;
}

std::vector<uint8_t> OutputPlugSignalFormatCommand() { return {avc::STATUS, 0xFF, 0x18, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}; }

bool IsTransportStreamFormat(const std::vector<uint8_t>& r)
{
  // Byte 4 holds the stream format in its low six bits: 0x00 DV, 0x20 MPEG-2 TS.
  return r.size() >= 5 && (r[0] & 0x0F) == avc::STABLE && r[1] == 0xFF && r[2] == 0x18 && (r[4] & 0x3F) == 0x20;
}

// --- DV frames ------------------------------------------------------------------------------------

namespace {
constexpr size_t kBlock = 80;
} // namespace

void DvFrameAssembler::reset()
{
  m_frame.clear();
  m_size = 0;
  m_damaged = m_orphans = m_started = false;
}

void DvFrameAssembler::dropCurrent()
{
  ++m_dropped;
  m_frame.clear();
  m_size = 0;
  m_damaged = false;
}

void DvFrameAssembler::block(const uint8_t* b)
{
  // The header block of DIF sequence 0, channel 0: a frame begins.
  const bool start = (b[0] >> 5) == 0 && (b[1] & 0xF8) == 0 && b[2] == 0;
  if (start) {
    if (m_size) dropCurrent();
    else if (m_orphans) ++m_dropped;
    m_orphans = false;
    m_started = true;
    m_size = (b[3] & 0x80) ? 144000 : 120000;
    m_frame.clear();
    m_frame.reserve(m_size);
    m_damaged = false;
  }
  if (!m_size) {
    // Blocks of a frame whose start was lost; before the first start they
    // are only the tail of a frame that began before we listened.
    if (m_started) m_orphans = true;
    return;
  }
  m_frame.insert(m_frame.end(), b, b + kBlock);
  if (m_frame.size() < m_size) return;
  if (m_damaged) {
    dropCurrent();
    return;
  }
  std::vector<uint8_t> done;
  done.swap(m_frame);
  m_size = 0;
  ++m_delivered;
  if (onFrame) onFrame(std::move(done));
}

void DvFrameAssembler::feed(const uint8_t* data, size_t bytes, unsigned lost)
{
  if (lost) {
    if (m_size) m_damaged = true;
    else if (m_started) m_orphans = true;
  }
  if (!data) return;
  size_t i = 0;
  for (; i + kBlock <= bytes; i += kBlock) block(data + i);
  // A piece that ends inside a block lost the block's rest.
  if (i != bytes && m_size) m_damaged = true;
}

} // namespace fg::ieee1394
