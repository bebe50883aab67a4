#pragma once
// Writes project files of the older version 3 byte by byte from their layout:
// tagged chunks, the main chunk with its settings block, and track chunks of
// object records with their timecodes and attached effect records. Every
// ignored field gets bytes of its own, so a reader that skips a field wrongly
// reads the next record out of step.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace oldfile {

// Hours, minutes, seconds, frames and the rate byte.
struct Tc {
  int h = 0, m = 0, s = 0, f = 0, rate = 25;
};
inline Tc sec(int s) { return {0, 0, s, 0, 25}; }

struct Effect {
  int32_t kind;
  std::string name;
};

struct Record {
  int32_t version = 3;
  int32_t kind = 0;
  std::string name;
  Tc t[4] = {sec(0), sec(1), sec(0), sec(1)}; // start, end, media in, media length
  std::vector<Effect> effects;
  bool flag = false;    // field 15 with its string and two blocks
  int32_t pairs = 0;    // media objects: timecode pairs of field 16
  int32_t effectCount = -1; // written in place of the real count when >= 0
};

inline Record media(const std::string& name, int start, int end, int in, int length)
{
  Record r;
  r.name = name;
  r.t[0] = sec(start);
  r.t[1] = sec(end);
  r.t[2] = sec(in);
  r.t[3] = sec(length);
  return r;
}

inline Record transition(const std::string& name, int start, int end)
{
  Record r = media(name, start, end, 0, 0);
  r.kind = 1;
  return r;
}

struct Bytes {
  std::string b;

  void u8(uint8_t v) { b.push_back(char(v)); }
  void u32(uint32_t v)
  {
    for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(uint32_t(v)); }
  void str(const std::string& s)
  {
    u32(uint32_t(s.size()));
    b += s;
  }
  void block(const std::string& s) { str(s); }
  void fill(size_t n, uint8_t v) { b.append(n, char(v)); }
  void tc(const Tc& t)
  {
    u8(uint8_t(t.h));
    u8(uint8_t(t.m));
    u8(uint8_t(t.s));
    u8(uint8_t(t.f));
    u8(uint8_t(t.rate));
  }
};

inline std::string record(const Record& r)
{
  Bytes o;
  o.i32(r.version);
  o.i32(r.kind);
  o.str(r.name);
  if (r.kind == 0) o.str("second");
  o.u32(0x11111111);
  o.str("six");
  o.block("seven");
  if ((r.kind == 2 && r.version >= 4) || (r.kind == 8 && r.version == 4)) o.block("eight!");
  for (const Tc& t : r.t) o.tc(t);
  o.u32(0x0a0a0a0a);
  o.u32(0x0b0b0b0b);
  o.block("eleven");
  o.fill(88, 0xee);
  if (r.version >= 3) o.block("thirteen");
  o.block("fourteen a");
  o.block("fourteen b");
  if (r.version < 3) o.block("fourteen c");
  o.u32(r.flag ? 1 : 0);
  if (r.flag) {
    o.str("fifteen");
    o.block("fifteen a");
    o.block("fifteen b");
  }
  if (r.kind == 0) {
    o.u32(0x10101010);
    o.i32(r.pairs);
    for (int i = 0; i < r.pairs; ++i) {
      o.tc(sec(i));
      o.tc(sec(i + 1));
    }
  }
  o.i32(r.effectCount >= 0 ? r.effectCount : int32_t(r.effects.size()));
  for (const Effect& e : r.effects) {
    o.i32(e.kind);
    o.str(e.name);
    if (e.kind == 3 || e.kind == 6) {
      o.tc(sec(1));
      o.tc(sec(2));
      o.block("effect a");
      o.block("effect b");
    }
  }
  return o.b;
}

// A chunk of a two- or four-character tag; size is the header's size field
// when given, else header plus payload.
inline std::string chunk(const std::string& tag, const std::string& payload, int64_t size = -1)
{
  Bytes o;
  char t[4] = {0, 0, 0, 0};
  std::memcpy(t, tag.data(), tag.size() < 4 ? tag.size() : 4);
  o.b.append(t, 4);
  o.u32(uint32_t(size >= 0 ? size : int64_t(payload.size()) + 8));
  return o.b + payload;
}

inline std::string records(const std::vector<Record>& rs)
{
  std::string out;
  for (const Record& r : rs) out += record(r);
  return out;
}

inline std::string track(const std::string& tag, const std::vector<Record>& rs) { return chunk(tag, records(rs)); }

// The main chunk: count of additional tracks and the frame rate, in a
// settings block of the given length (the format's is 3738).
inline std::string mainChunk(int32_t count, double rate, uint32_t settingsLength = 3738)
{
  Bytes o;
  o.u32(0x03000000);
  o.str("Old project title");
  std::string settings(settingsLength, '\x5a');
  if (settingsLength >= 92) {
    for (int i = 0; i < 4; ++i) settings[8 + i] = char(uint32_t(count) >> (8 * i));
    uint64_t bits;
    std::memcpy(&bits, &rate, 8);
    for (int i = 0; i < 8; ++i) settings[84 + i] = char(bits >> (8 * i));
  }
  o.block(settings);
  return chunk("MAIN", o.b);
}

inline bool writeFile(const std::string& path, const std::string& bytes)
{
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

} // namespace oldfile
