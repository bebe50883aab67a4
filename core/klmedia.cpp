/*
 * Keeps media descriptors: builds and compares them, serves their properties by key and moves them
 * to and from files. A property call tries each kind of value the caller supplied, and the helpers
 * for text, real and integer keys work straight on the descriptor and the chosen stream slot.
 * Writing has a size pass and a write pass over the same fields, and the field order must match
 * the reader's exactly. Reading accepts the newer field list or the older fixed record, then looks
 * up the input format again from its text.
 */
#include "klmedia.h"

#include "klchunk.h"
#include "klcore.h"
#include "klformats.h"
#include "klproxy.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Widths a sequence number may be written with; the digit count comes from
// files and from plug-ins.
constexpr int kMaxDigits = 10;

// Cuts to room - 1 characters and ends the text; a null source gives an empty one. The room must
// be at least 1, since room - 1 is unsigned, and the two buffers must not overlap.
void copyText(char* dst, size_t room, const char* src)
{
  size_t n = src ? strnlen(src, room - 1) : 0;
  std::memcpy(dst, src ? src : "", n);
  dst[n] = 0;
}

bool isSequence(const KLMedia* m) { return m->digits > 0; }

// Caps the width at 10, so a huge digit count from a file cannot make padded() build a huge
// string.
int digitsOf(const KLMedia* m) { return m->digits > kMaxDigits ? kMaxDigits : m->digits; }

// A number written with at least `digits` digits, zero-padded, as "%.*d" does.
std::string padded(int32_t v, int digits)
{
  // Widened before negation because the lowest int32 has no positive counterpart in 32 bits. The
  // sign does not count as a digit: -7 with four digits gives "-0007".
  int64_t a = v < 0 ? -int64_t(v) : int64_t(v);
  std::string s = std::to_string(a);
  if (int(s.size()) < digits) s.insert(0, size_t(digits) - s.size(), '0');
  if (v < 0) s.insert(0, 1, '-');
  return s;
}

int32_t toInt32(double v)
{
  // Only NaN differs from itself. It and the out-of-range values are settled first because casting
  // them to an integer is undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int32_t(v);
}

// After a new time base a sequence's times follow its numbered range. A zero
// time base leaves them as they were.
void setTimeBase(KLMedia* m, KLMediaStream* s, double tb)
{
  // The time base shares its eight bytes with the audio bits and channels, so setting it on an
  // audio slot overwrites both.
  s->base.timeBase = tb;
  if (!isSequence(m) || tb == 0.0) return;
  m->start = 0.0;
  m->t0 = 0.0;
  // Both ends of the range count. Numbers 10 to 109 at a time base of 25 give an end of 100 / 25 =
  // 4 seconds, and current number 35 gives t1 = 1. Converting to double first keeps the
  // subtraction from overflowing.
  m->end = m->t2 = (double(m->sqto) - m->sqfrom + 1) / tb;
  m->t1 = (double(m->sqcurrent) - m->sqfrom) / tb;
}

struct Parts {
  char dir[KL_PATH_MAX];
  char name[KL_PATH_MAX];
  char ext[KL_PATH_MAX];
};

void split(const char* path, Parts* p)
{
  p->dir[0] = p->name[0] = p->ext[0] = 0;
  KLPathSplit(path, p->dir, p->name, p->ext);
}

// Builds a path from parts into the media's path; nothing changes when it
// does not fit.
void makePath(KLMedia* m, const char* dir, const char* name, const char* ext)
{
  // Built apart from the media's path, so a failed join leaves the old path whole.
  char out[KL_PATH_MAX] = "";
  if (KLPathMake(out, dir, name, ext)) copyText(m->path, sizeof m->path, out);
}

void expanded(const KLMedia* m, char* out)
{
  // When expansion fails, the path is passed on as stored.
  if (!KLPathExpand(m->path, out)) copyText(out, KL_PATH_MAX, m->path);
}

// Shows a sequence by its range: name "shot", extension "tga", four digits and numbers 1 to 100
// give "shot[0001,0100].tga", or the same without ".tga" when withExt is false. Other media show
// the plain name.
void sqName(const KLMedia* m, char* text, bool withExt)
{
  Parts p;
  split(m->path, &p);
  std::string name = p.name;
  if (isSequence(m)) {
    int n = digitsOf(m);
    name += '[';
    name += padded(m->sqfrom, n);
    name += ',';
    name += padded(m->sqto, n);
    name += ']';
  }
  if (withExt && p.ext[0]) {
    name += '.';
    name += p.ext;
  }
  copyText(text, KL_PATH_MAX, name.c_str());
}

bool is(const char* key, const char* name) { return KLStrCmpNoCase(key, name) == 0; }

// Returns 1 when the key is known, even if a set changes nothing, as with "sqname". The text
// buffer is the source on set and the destination on get.
int textKey(KLMedia* m, int set, const char* key, char* text)
{
  Parts p;
  if (is(key, "format")) {
    if (set)
      copyText(m->format, sizeof m->format, text);
    else
      copyText(text, sizeof m->format, m->format);
    return 1;
  }
  if (is(key, "proxy")) {
    // What a preview render reads in place of the file: its proxy once made
    // for the file as it is now; a wanted one not made yet is asked for.
    if (set) return 0;
    text[0] = 0;
    // A sequence or an empty path is answered with an empty text, and no proxy is asked for.
    if (isSequence(m) || !m->path[0]) return 1;
    char full[KL_PATH_MAX];
    expanded(m, full);
    const std::string ready = KLProxyReady(full);
    const int choice = KLProxyChoice(full);
    // A choice of zero asks for nothing. A negative one still asks, but passes true as the second
    // argument, where a positive one passes false.
    if (ready.empty() && choice != 0) KLProxyRequest(full, choice < 0);
    copyText(text, KL_PATH_MAX, ready.c_str());
    return 1;
  }
  if (is(key, "fullfname") || is(key, "p/n.e")) {
    if (set) {
      copyText(m->path, sizeof m->path, text);
      return 1;
    }
    char full[KL_PATH_MAX];
    expanded(m, full);
    // Only "fullfname" puts the current number in: "frame.tga" with four digits and current number
    // 12 becomes "frame0012.tga". "p/n.e" gives the path without a number.
    if (is(key, "fullfname") && isSequence(m)) {
      split(full, &p);
      std::string numbered = p.name + padded(m->sqcurrent, digitsOf(m));
      text[0] = 0;
      KLPathMake(text, p.dir, numbered.c_str(), p.ext);
    } else {
      copyText(text, KL_PATH_MAX, full);
    }
    return 1;
  }
  if (is(key, "sqname") || is(key, "sqname.fext")) {
    if (!set) sqName(m, text, is(key, "sqname.fext"));
    return 1;
  }
  // The keys below split the stored path, not the expanded one, so a leading "<hostdir>" survives
  // when only the name or extension is replaced.
  split(m->path, &p);
  if (is(key, "fpath")) {
    if (set)
      makePath(m, text, p.name, p.ext);
    else
      copyText(text, KL_PATH_MAX, p.dir);
    return 1;
  }
  if (is(key, "fname")) {
    if (set)
      makePath(m, p.dir, text, p.ext);
    else
      copyText(text, KL_PATH_MAX, p.name);
    return 1;
  }
  if (is(key, "fext")) {
    if (set)
      makePath(m, p.dir, p.name, text);
    else
      copyText(text, KL_PATH_MAX, p.ext);
    return 1;
  }
  if (is(key, "fpath/fname")) {
    // The media's own extension stays; the new text supplies the directory and file name.
    if (set) {
      char dir[KL_PATH_MAX] = "", file[KL_PATH_MAX] = "";
      KLPathDir(text, dir);
      KLPathFile(text, file);
      makePath(m, dir, file, p.ext);
    } else {
      text[0] = 0;
      KLPathMake(text, p.dir, p.name, nullptr);
    }
    return 1;
  }
  if (is(key, "fname.fext")) {
    if (set) {
      // A directory in the new text is dropped: only its name and extension are used, with the
      // media's present directory.
      Parts q;
      split(text, &q);
      makePath(m, p.dir, q.name, q.ext);
    } else {
      text[0] = 0;
      KLPathMake(text, nullptr, p.name, p.ext);
    }
    return 1;
  }
  return 0;
}

int realKey(KLMedia* m, KLMediaStream* s, int set, const char* key, double* v)
{
  if (is(key, "timebase")) {
    if (set)
      setTimeBase(m, s, *v);
    else
      *v = s->base.timeBase;
    return 1;
  }
  if (is(key, "aspect")) {
    if (set)
      s->aspect = *v;
    else
      *v = s->aspect;
    return 1;
  }
  // The times are plain fields here. Setting one recomputes none of the others and leaves the
  // numbered range alone, unlike setting the time base.
  double* field = is(key, "start") ? &m->start
                  : is(key, "end") ? &m->end
                  : is(key, "t0")  ? &m->t0
                  : is(key, "t1")  ? &m->t1
                  : is(key, "t2")  ? &m->t2
                                   : nullptr;
  if (!field) return 0;
  if (set)
    *field = *v;
  else
    *v = *field;
  return 1;
}

int intKey(KLMedia* m, KLMediaStream* s, int set, const char* key, int32_t* v)
{
  // The small addition lifts a rate just under a whole number before the fraction is cut: 24.99995
  // reads as 25, while 29.97 reads as 29.
  if (is(key, "timebase")) {
    if (set)
      setTimeBase(m, s, double(*v));
    else
      *v = toInt32(s->base.timeBase + 0.0001);
    return 1;
  }
  if (is(key, "variablerate")) {
    if (set)
      s->variableRate = *v ? 1 : 0;
    else
      *v = s->variableRate == 1 ? 1 : 0;
    return 1;
  }
  // Setting is accepted but ignored.
  if (is(key, "streams")) {
    if (!set) *v = m->streams;
    return 1;
  }
  if (is(key, "flags")) {
    if (set)
      m->flags = uint32_t(*v);
    else
      *v = int32_t(m->flags);
    return 1;
  }
  if (is(key, "streamtype")) {
    // The new type's bit is added to the flags, but the bit of the type it replaces is not
    // removed.
    if (set) {
      s->type = *v;
      m->flags |= uint32_t(*v);
    } else {
      *v = s->type;
    }
    return 1;
  }
  // Counts bytes per sample while the field holds bits: 16 bits read as 17 / 8 = 2, and 15 bits
  // also as 2. Setting 2 stores 16; the unsigned product avoids signed overflow.
  if (is(key, "bps")) {
    if (set)
      s->base.audio.bits = int32_t(uint32_t(*v) * 8u);
    else
      *v = (s->base.audio.bits + 1) / 8;
    return 1;
  }
  // "width" and "rate" name the same field, since an audio slot keeps its sample rate where a
  // video slot keeps its width.
  int32_t* field = is(key, "digits")                         ? &m->digits
                   : is(key, "sqfrom")                       ? &m->sqfrom
                   : is(key, "sqto")                         ? &m->sqto
                   : is(key, "sqcurrent")                    ? &m->sqcurrent
                   : (is(key, "width") || is(key, "rate"))   ? &s->width
                   : is(key, "height")                       ? &s->height
                   : is(key, "depth")                        ? &s->depth
                   : is(key, "fields")                       ? &s->fields
                   : is(key, "bitspc")                       ? &s->base.audio.bits
                   : is(key, "channels")                     ? &s->base.audio.channels
                                                             : nullptr;
  if (!field) return 0;
  if (set)
    *field = *v;
  else
    *v = *field;
  return 1;
}

// --- chunk 0xCF47 -----------------------------------------------------------

uint32_t strSize(const char* s, size_t room) { return 7 + uint32_t(strnlen(s, room - 1)); }

// Goes through a local copy so that a text filling its whole field still reaches the chunk writer
// terminated.
int writeStr(FILE* f, const char* s, size_t room)
{
  char buf[KL_PATH_MAX];
  copyText(buf, sizeof buf < room ? sizeof buf : room, s);
  return KLStringChunkWrite(f, buf);
}

// Reads a string chunk, keeps at most room - 1 characters and passes over the
// rest.
int readStr(FILE* f, char* dst, size_t room)
{
  KLChunkHeader h;
  if (!KLChunkReadHeader(f, &h) || h.id != KL_CHUNK_STRING || h.size < KL_CHUNK_HEADER_SIZE)
    return 0;
  uint32_t len = h.size - KL_CHUNK_HEADER_SIZE;
  // A length from the file is checked against what is left in it; a negative result skips this
  // check. The copy itself is bounded by keep in either case.
  int64_t inFile = KLFileRemaining(f);
  if (inFile >= 0 && len > inFile) return 0;
  size_t keep = len < room - 1 ? len : room - 1;
  if (!KLReadBytes(f, dst, keep)) return 0;
  dst[keep] = 0;
  // Without passing over the unkept tail, the next field would be read from the middle of this
  // text.
  if (len > keep && fseek(f, long(len - keep), SEEK_CUR) != 0) return 0;
  return 1;
}

// The union goes out as two raw words, so neither this nor readBase has to know whether the slot
// holds a time base or audio values.
int writeBase(FILE* f, const KLMediaStream& s)
{
  uint32_t w[2];
  std::memcpy(w, &s.base, sizeof w);
  return KLWriteU32(f, w[0]) && KLWriteU32(f, w[1]);
}

int readBase(FILE* f, KLMediaStream* s)
{
  uint32_t w[2];
  if (!KLReadU32(f, &w[0]) || !KLReadU32(f, &w[1])) return 0;
  std::memcpy(&s->base, w, sizeof w);
  return 1;
}

int writeI32(FILE* f, int32_t v) { return KLWriteI32(f, v); }
int readI32(FILE* f, int32_t* v) { return KLReadI32(f, v); }

// Takes the fields in the order KLMediaWrite puts them. A failure can leave the media half filled;
// KLMediaRead clears or frees it then.
int readNew(FILE* f, KLMedia* m)
{
  uint32_t count;
  if (!readStr(f, m->path, sizeof m->path) || !KLReadU32(f, &m->value) ||
      !readStr(f, m->text, sizeof m->text) || !readStr(f, m->format, 128) ||
      !KLReadBytes(f, m->kept, sizeof m->kept) || !KLReadU32(f, &m->flags) ||
      !KLReadU32(f, &count))
    return 0;
  // The count becomes a loop bound over the four slots, so a larger one must fail before any slot
  // is touched.
  if (count > uint32_t(KL_MEDIA_STREAMS)) return 0;
  m->streams = int32_t(count);
  for (double* d : {&m->start, &m->end, &m->t0, &m->t1, &m->t2})
    if (!KLReadF64(f, d)) return 0;
  for (int32_t* v : {&m->sqcurrent, &m->sqfrom, &m->sqto, &m->digits})
    if (!readI32(f, v)) return 0;
  for (uint32_t k = 0; k < count; ++k) {
    KLMediaStream* s = &m->stream[k];
    if (!readI32(f, &s->type) || !readStr(f, s->text, sizeof s->text) || !readBase(f, s))
      return 0;
    for (int32_t* v : {&s->width, &s->height, &s->depth, &s->unused156})
      if (!readI32(f, v)) return 0;
    if (!KLReadF64(f, &s->aspect) || !readI32(f, &s->fields) || !readI32(f, &s->variableRate))
      return 0;
  }
  return 1;
}

// Lowest byte first, whatever the host's order: bytes 18 06 00 00 (hex) give 0x618, which is 1560.
uint32_t getU32(const uint8_t* p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

double getF64(const uint8_t* p)
{
  uint64_t v = uint64_t(getU32(p)) | uint64_t(getU32(p + 4)) << 32;
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

// Takes a fixed number of bytes and adds a terminator, so dst needs keep + 1 bytes and the source
// need not be terminated.
void getText(char* dst, const uint8_t* p, size_t keep)
{
  std::memcpy(dst, p, keep);
  dst[keep] = 0;
}

// The old chunk holds the 1560-byte record as it lay in memory; its format
// entry reference is of no use in this process and is not taken.
int readOld(FILE* f, KLMedia* m)
{
  uint8_t b[KL_MEDIA_FILE_SIZE];
  if (!KLReadBytes(f, b, sizeof b)) return 0;
  // Checked before anything is stored from the record.
  uint32_t count = getU32(b + 796);
  if (count > uint32_t(KL_MEDIA_STREAMS)) return 0;
  getText(m->path, b, 383);
  m->value = getU32(b + 384);
  getText(m->text, b + 388, 127);
  getText(m->format, b + 516, 127);
  std::memcpy(m->kept, b + 776, 16);
  m->flags = getU32(b + 792);
  m->streams = int32_t(count);
  m->start = getF64(b + 800);
  m->end = getF64(b + 808);
  m->t0 = getF64(b + 816);
  m->t1 = getF64(b + 824);
  m->t2 = getF64(b + 832);
  m->sqcurrent = int32_t(getU32(b + 840));
  m->sqfrom = int32_t(getU32(b + 844));
  m->sqto = int32_t(getU32(b + 848));
  m->digits = int32_t(getU32(b + 852));
  for (int k = 0; k < KL_MEDIA_STREAMS; ++k) {
    // Slots follow each other from byte 856: 856 + 4 * 176 = 1560, exactly the end of the record.
    // All four are taken, also those past the stream count.
    const uint8_t* p = b + 856 + k * KL_STREAM_FILE_SIZE;
    KLMediaStream* s = &m->stream[k];
    s->type = int32_t(getU32(p));
    getText(s->text, p + 4, 131);
    std::memcpy(&s->base, p + 136, 8);
    s->width = int32_t(getU32(p + 144));
    s->height = int32_t(getU32(p + 148));
    s->depth = int32_t(getU32(p + 152));
    s->unused156 = int32_t(getU32(p + 156));
    s->aspect = getF64(p + 160);
    s->fields = int32_t(getU32(p + 168));
    s->variableRate = int32_t(getU32(p + 172));
  }
  return 1;
}

} // namespace

// Slots are filled in the order of this list, not by bit value. There are five types for four
// slots, so with all five flags given, type 16 finds no room and its flag stays clear. The caller
// owns the result and frees it with KLSafeFree.
KLMedia* KLMediaCreate(uint32_t streamFlags)
{
  auto* m = static_cast<KLMedia*>(std::calloc(1, sizeof(KLMedia)));
  if (!m) return nullptr;
  for (int32_t type : {1, 2, 8, 4, 16})
    if (streamFlags & uint32_t(type)) KLMediaAddStream(m, type);
  return m;
}

void KLMediaClear(KLMedia* media) { std::memset(media, 0, sizeof *media); }

// A null destination gets a new block for the caller to free; null comes back if that fails. The
// format reference is copied as a pointer, so both descriptors then refer to one entry.
KLMedia* KLMediaCopy(KLMedia* dst, const KLMedia* src)
{
  if (!dst) dst = static_cast<KLMedia*>(std::malloc(sizeof(KLMedia)));
  if (dst && dst != src) std::memcpy(dst, src, sizeof *dst);
  return dst;
}

// Takes the first slot of type 0 and returns its index, or -1 when all are taken. The stream count
// grows only if that slot lies just past the counted ones; refilling a gap leaves it as it was.
int KLMediaAddStream(KLMedia* media, int32_t type)
{
  for (int k = 0; k < KL_MEDIA_STREAMS; ++k) {
    if (media->stream[k].type) continue;
    media->stream[k].type = type;
    media->flags |= uint32_t(type);
    if (k == media->streams) media->streams = k + 1;
    return k;
  }
  return -1;
}

int KLMediaFindStream(const KLMedia* media, int32_t type)
{
  int n = media->streams < KL_MEDIA_STREAMS ? media->streams : KL_MEDIA_STREAMS;
  for (int k = 0; k < n; ++k)
    if (media->stream[k].type == type) return k;
  return -1;
}

// Compares only which files are meant: the path without regard to case and, if either is a
// sequence, its digits and range. The current number, times and streams do not count.
int KLMediaDiffers(const KLMedia* a, const KLMedia* b)
{
  if (KLStrCmpNoCase(a->path, b->path) != 0) return 1;
  if (isSequence(a) || isSequence(b))
    if (a->digits != b->digits || a->sqfrom != b->sqfrom || a->sqto != b->sqto) return 1;
  return 0;
}

char* KLMediaExt(const KLMedia* media, char* buffer)
{
  buffer[0] = 0;
  if (!KLPathExt(media->path, buffer)) buffer[0] = 0;
  return buffer;
}

int KLMediaAttr(KLMedia* media, int stream, int set, const char* key, char* text, double* real,
                int32_t* integer, KLInputFormatEntry** format)
{
  if (!media || !key || stream < 0 || stream >= KL_MEDIA_STREAMS) return 0;
  if (set && stream > media->streams) media->streams = stream;
  KLMediaStream* s = &media->stream[stream];
  int found = 0;
  // Every value pointer given is tried, so one call can serve "timebase" as both real and integer.
  // On a set with both, the integer comes last and wins.
  if (text && textKey(media, set, key, text)) found = 1;
  if (real && realKey(media, s, set, key, real)) found = 1;
  if (integer && intKey(media, s, set, key, integer)) found = 1;
  if (format && is(key, "iformat")) {
    if (set)
      media->entry = *format;
    else
      *format = media->entry;
    found = 1;
  }
  if (found) media->format[128] = 0;
  return found;
}

uint32_t KLMediaWrite(FILE* f, KLMedia* media)
{
  const char* format = media->format;
  const char* sign = media->entry ? media->entry->sign : nullptr;
  // The sign is measured already in the size pass, because the write pass will store it as the
  // format text.
  if (sign) format = sign;
  int n = media->streams < 0 ? 0 : media->streams > KL_MEDIA_STREAMS ? KL_MEDIA_STREAMS
                                                                     : media->streams;
  if (!f) {
    // 90 is the fixed part: header 6, value 4, kept 16, flags 4, count 4, five doubles 40 and four
    // integers 16. Each stream adds 44 besides its text: type 4, base 8, four integers 16, aspect
    // 8 and two integers 8. A new field must be added to these sums as well.
    uint32_t size = 90 + strSize(media->path, sizeof media->path) +
                    strSize(media->text, sizeof media->text) +
                    strSize(format, sizeof media->format);
    for (int k = 0; k < n; ++k) size += 44 + strSize(media->stream[k].text, 132);
    return size;
  }
  // The media takes the sign of its format as it is written. The icon
  // builder writes clips on a thread of its own while the project saves the
  // same media: a format that holds the sign already is left untouched.
  if (sign && std::strncmp(media->format, sign, sizeof media->format - 1) != 0)
    copyText(media->format, sizeof media->format, sign);
  // The header declares only itself: readers take the fields one by one.
  if (!KLChunkWriteHeader(f, KL_CHUNK_MEDIA, KL_CHUNK_HEADER_SIZE) ||
      !writeStr(f, media->path, sizeof media->path) || !KLWriteU32(f, media->value) ||
      !writeStr(f, media->text, sizeof media->text) ||
      !writeStr(f, media->format, sizeof media->format) ||
      !KLWriteBytes(f, media->kept, sizeof media->kept) || !KLWriteU32(f, media->flags) ||
      !KLWriteU32(f, uint32_t(n)))
    return 0;
  for (double d : {media->start, media->end, media->t0, media->t1, media->t2})
    if (!KLWriteF64(f, d)) return 0;
  for (int32_t v : {media->sqcurrent, media->sqfrom, media->sqto, media->digits})
    if (!writeI32(f, v)) return 0;
  for (int k = 0; k < n; ++k) {
    const KLMediaStream& s = media->stream[k];
    if (!writeI32(f, s.type) || !writeStr(f, s.text, sizeof s.text) || !writeBase(f, s))
      return 0;
    for (int32_t v : {s.width, s.height, s.depth, s.unused156})
      if (!writeI32(f, v)) return 0;
    if (!KLWriteF64(f, s.aspect) || !writeI32(f, s.fields) || !writeI32(f, s.variableRate))
      return 0;
  }
  return 1;
}

KLMedia* KLMediaRead(FILE* f, KLMedia* media)
{
  KLMedia* m = media ? media : KLMediaCreate(0);
  if (!m) return nullptr;
  // Clearing first leaves type 0 in slots the file does not fill, which is how KLMediaAddStream
  // recognises free ones.
  KLMediaClear(m);
  KLChunkHeader h;
  int ok = KLChunkReadHeader(f, &h);
  if (ok && h.id == KL_CHUNK_MEDIA)
    ok = readNew(f, m);
  else if (ok && h.id == KL_CHUNK_MEDIA_OLD)
    ok = readOld(f, m);
  else
    ok = 0;
  if (!ok) {
    if (media)
      KLMediaClear(media);
    else
      std::free(m);
    return nullptr;
  }
  m->entry = m->format[0] ? KLInputFormatFind(m->format) : nullptr;
  return m;
}

// Returns null so that a caller can free and reset a pointer in one assignment; a null block is
// allowed.
void* KLSafeFree(void* block)
{
  std::free(block);
  return nullptr;
}
