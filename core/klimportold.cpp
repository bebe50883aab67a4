/*
 * Builds a timeline project from an old chunked project file, calling the application only through
 * a replaceable table of operations. KLImportOldProject creates the project, loads the file into a
 * reader, takes the track count and frame rate from the MAIN chunk, then reads the video-side and
 * audio-side track chunks record by record into clips, transitions and filters. All reading goes
 * through the reader's shared position and remaining: findChunk sets them, so it must succeed
 * before any read, and a failed read sets remaining to zero, which ends that chunk. The operations
 * must be installed before an import, because the defaults create no project.
 */
#include "klimportold_p.h"

#include "klproject.h"
#include "klshell.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

// --- The table of operations -------------------------------------------

namespace {

KLProject* noProject(int) { return nullptr; }
KLTrack* noTrack(KLProject*) { return nullptr; }
KLClip* noMediaClip(const char*, int) { return nullptr; }
int noTrim(KLClip*, double, double) { return 0; }
// Placing takes the clip over even when it is refused, so this default has to free it. Callers
// never free a clip after the call.
int noPlace(KLProject*, int, KLClip* clip, double, double)
{
  KLClipFree(clip);
  return 0;
}
KLClip* noTransition(KLProject*, int, const char*, double, double) { return nullptr; }
KLClip* noFilter(KLClip*, const char*) { return nullptr; }

// Initialised by position, so the entries must keep the field order of KLImportOldServices. The
// two noTrack entries have the same type, and the compiler would not notice them being swapped
// with each other.
constexpr KLImportOldServices defaults = {noProject, noTrack,      noTrack,      noMediaClip, noTrim,
                                          noPlace,   noTransition, noFilter};

template <typename F> void fill(F& entry, F fallback)
{
  if (!entry) entry = fallback;
}

KLImportOldServices current = defaults;

} // namespace

void KLImportOldInstall(const KLImportOldServices* services)
{
  // Works on a copy and assigns it last, so passing the table returned by KLImportOldTable with
  // some entries cleared is fine.
  KLImportOldServices s = services ? *services : defaults;
  fill(s.newTimelineProject, defaults.newTimelineProject);
  fill(s.projectAddVideoTrack, defaults.projectAddVideoTrack);
  fill(s.projectAddAudioTrack, defaults.projectAddAudioTrack);
  fill(s.clipFromMedia, defaults.clipFromMedia);
  fill(s.clipTrim, defaults.clipTrim);
  fill(s.placeClipOnTrack, defaults.placeClipOnTrack);
  fill(s.addTransition, defaults.addTransition);
  fill(s.clipAddFilter, defaults.clipAddFilter);
  current = s;
}

const KLImportOldServices& KLImportOldTable() { return current; }

// --- The reader ----------------------------------------------------------

void KLOldProjectReader::open(const char* name, const char* defaultExtension)
{
  // Closing first means every early exit below leaves an unloaded reader, on which findChunk
  // answers 0.
  close();
  path = name ? name : "";
  // With the default ".tvpf", "show" becomes "show.tvpf", while a name that has a dot is used as
  // it is.
  if (defaultExtension && path.find('.') == std::string::npos) path += defaultExtension;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  struct stat st;
  // Only a regular file has a length to read; the reader's offsets are
  // signed 32-bit.
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= INT32_MAX) {
    own.resize(size_t(st.st_size));
    // An empty file counts as loaded with size 0. A short read does not: the partial bytes are
    // dropped and loaded stays 0.
    if (own.empty() || std::fread(own.data(), 1, own.size(), f) == own.size()) {
      contents = own.data();
      size = int32_t(own.size());
      loaded = 1;
      ownsContents = 1;
    } else {
      own.clear();
    }
  }
  std::fclose(f);
}

// Borrows the bytes without copying them, so the caller must keep them alive until close or the
// next open. Input longer than INT32_MAX leaves the reader closed.
void KLOldProjectReader::openBytes(const uint8_t* data, size_t n)
{
  close();
  if (n > size_t(INT32_MAX)) return;
  contents = data;
  size = int32_t(n);
  loaded = 1;
}

void KLOldProjectReader::close()
{
  own.clear();
  // Clearing alone would keep the capacity, so this asks for the memory of a large file to be
  // given back as well.
  own.shrink_to_fit();
  contents = nullptr;
  loaded = ownsContents = 0;
  size = position = chunkSize = remaining = 0;
}

// Walks the chunks from the start of the file each time, so chunks can be asked for in any order
// and repeatedly. A header is a 4-byte tag and a 4-byte little-endian size that counts the header
// too. On success position is at the first payload byte and remaining bounds all later reads; on
// failure both are 0.
int KLOldProjectReader::findChunk(uint32_t tag)
{
  position = 0;
  chunkSize = 0;
  remaining = 0;
  if (!loaded || size <= 0) return 0;
  // A header needs its 8 bytes inside the file.
  while (int64_t(position) + 8 <= size) {
    const uint8_t* h = contents + position;
    const uint32_t at = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
    const uint32_t n = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
    if (at == tag) {
      position += 8;
      chunkSize = int32_t(n > uint32_t(INT32_MAX) ? INT32_MAX : n);
      // A size past the end of the file leaves the bytes the file holds; one
      // below the header's own 8 leaves none.
      const int64_t payload = int64_t(n) - 8;
      // Example: a chunk of size 20 at offset 100 in a file of 110 bytes has a payload of 12, but
      // only 110 - 108 = 2 bytes are there, so remaining becomes 2.
      const int64_t inFile = int64_t(size) - position;
      remaining = int32_t(payload < 0 ? 0 : payload < inFile ? payload : inFile);
      return 1;
    }
    const uint8_t c = h[0];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // A size of 0 would keep the walk on the same header forever. A tag that does not start with a
    // letter or digit is taken as the end of the chunks.
    if (!alnum || n == 0) break;
    // Added in 64 bits, since position plus an unsigned 32-bit size can exceed the int32_t range.
    // Once next is below size it fits again.
    const int64_t next = int64_t(position) + n;
    if (next >= size) break;
    position = int32_t(next);
  }
  position = 0;
  return 0;
}

// With remaining at 0, every later read of one or more bytes fails too, so callers may stop at the
// first false without cleaning up, and loops over remaining end.
bool KLOldProjectReader::fail()
{
  remaining = 0;
  return false;
}

bool KLOldProjectReader::skip(int64_t n)
{
  // remaining never reaches past the end of the file (findChunk).
  if (n < 0 || n > remaining) return fail();
  position += int32_t(n);
  remaining -= int32_t(n);
  return true;
}

bool KLOldProjectReader::read(void* dest, int32_t n)
{
  if (n < 0 || n > remaining) return fail();
  if (n) std::memcpy(dest, contents + position, size_t(n));
  return skip(n);
}

bool KLOldProjectReader::readU32(uint32_t* v)
{
  uint8_t b[4];
  if (!read(b, 4)) return false;
  *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

bool KLOldProjectReader::readI32(int32_t* v)
{
  uint32_t u;
  if (!readU32(&u)) return false;
  *v = int32_t(u);
  return true;
}

bool KLOldProjectReader::readString(std::string* dest)
{
  uint32_t n;
  if (!readU32(&n)) return false;
  // Checked before anything is allocated, so a damaged length cannot request more memory than the
  // chunk holds. The comparison is unsigned because remaining is never negative.
  if (n > uint32_t(remaining)) return fail();
  dest->assign(reinterpret_cast<const char*>(contents + position), n);
  return skip(n);
}

bool KLOldProjectReader::readBlock(std::vector<uint8_t>* dest)
{
  uint32_t n;
  if (!readU32(&n)) return false;
  if (n > uint32_t(remaining)) return fail();
  if (dest) dest->assign(contents + position, contents + position + n);
  return skip(n);
}

// A block of another length is stepped over and still returns true with dest untouched, so the
// caller must fill dest with usable values beforehand.
bool KLOldProjectReader::readBlockOfSize(void* dest, uint32_t expected)
{
  uint32_t n;
  if (!readU32(&n)) return false;
  if (n > uint32_t(remaining)) return fail();
  if (n == expected && n) std::memcpy(dest, contents + position, n);
  return skip(n);
}

// --- Timecodes -----------------------------------------------------------

bool KLOldTimecode::read(KLOldProjectReader& reader)
{
  uint8_t b[5];
  if (!reader.read(b, 5)) return false;
  hours = b[0];
  minutes = b[1];
  seconds = b[2];
  frames = b[3];
  rate = b[4];
  normalise();
  return true;
}

// Carries surplus frames, seconds and minutes upwards, using the timecode's own rate. Example: 60
// frames at rate 25 give c = 2, leaving 10 frames and adding 2 seconds. Hours are not wrapped. A
// zero rate leaves all fields as read, since it cannot be divided by.
void KLOldTimecode::normalise()
{
  if (rate == 0) return;
  if (frames >= rate) {
    const int32_t c = int32_t(frames / rate);
    frames = int32_t(frames - c * rate + 0.5);
    seconds += c;
  }
  if (seconds >= 60) {
    minutes += seconds / 60;
    seconds %= 60;
  }
  if (minutes >= 60) {
    hours += minutes / 60;
    minutes %= 60;
  }
}

// Converts at the rate passed in, not the timecode's own. Example: 1 minute, 2 seconds and 5
// frames at f = 25 give (25 * 62 + 5) / 25 = 62.2 seconds. f must not be zero, which
// KLOldFrameRate sees to.
long double KLOldTimecode::secondsAt(long double f) const
{
  return (f * (hours * 3600.0L + minutes * 60.0L + seconds) + frames) / f;
}

// --- Settings and tags ---------------------------------------------------

double KLOldFrameRate(const uint8_t* settings, const KLProject* project)
{
  uint64_t bits = 0;
  // The double is stored little-endian, so the bytes are gathered from the last to the first,
  // whatever the byte order of the machine.
  for (int i = 7; i >= 0; --i) bits = bits << 8 | settings[KL_OLD_SETTINGS_RATE + i];
  double f;
  std::memcpy(&f, &bits, sizeof f);
  // Times divide by the rate: a rate that is not a positive finite number
  // would make every time meaningless.
  if (std::isfinite(f) && f > 0) return f;
  return project->frameRate;
}

int KLOldTrackCount(const uint8_t* settings)
{
  const uint8_t* p = settings + KL_OLD_SETTINGS_COUNT;
  const int32_t n = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
  return n < 0 ? 0 : n > KL_OLD_MAX_COUNT ? KL_OLD_MAX_COUNT : n;
}

// Maps a chunk index to its tag; 0 means there is none. On the video side 3 to 10 become V1 to V8,
// after the three special tags; on the audio side 2 to 10 become A1 to A9.
uint32_t KLOldTrackTag(int side, int index)
{
  if (index < 0 || index > 10) return 0;
  if (side) {
    if (index == 0) return KLOldTag('V', 'a');
    if (index == 1) return KLOldTag('F', 'x');
    if (index == 2) return KLOldTag('V', 'b');
    return KLOldTag('V', char('1' + index - 3));
  }
  if (index == 0) return KLOldTag('A', 'a');
  if (index == 1) return KLOldTag('A', 'b');
  return KLOldTag('A', char('1' + index - 2));
}

// --- Name tables ---------------------------------------------------------

namespace {

struct NameRow {
  const char* key;
  const char* native; // null: the old effect has no native heir
};

// Tried in order; the first key found anywhere in the name decides.
constexpr NameRow transitionRows[] = {
    {"trnacid", nullptr},          {"trnairpl", nullptr},
    {"trnblurs", nullptr},         {"trnbook", nullptr},
    {"trnbpush", "Band Push"},     {"trnbrkgl", nullptr},
    {"trnbslid", "Band Slide"},    {"trnbubls", nullptr},
    {"trnbuild", "Builder"},       {"trnbwipe", "Band Wipe"},
    {"trncarsl", nullptr},         {"trncdisl", "Chaotic Dissolve"},
    {"trncheck", "Chess Wipe"},    {"trnchspl", nullptr},
    {"trnclock", "Clock"},         {"trncloth", nullptr},
    {"trncrstr", "Cross Stretch"}, {"trncsplt", "Cross Split"},
    {"trnctrds", nullptr},         {"trncube", "Cube Stretch"},
    {"trnczoom", "Corner Zoom"},   {"trndispl", nullptr},
    {"trndith", "Dither Dissolve"}, {"trndiv", nullptr},
    {"trndoors", "Doors"},         {"trndorsh", "Vertical Doors"},
    {"trndswrl", nullptr},         {"trnfade", "Additive Dissolve"},
    {"trnflcpt", "Flying Carpet"}, {"trnfslab", nullptr},
    {"trnhilb", "Hilbert Mosaic"}, {"trnhole", nullptr},
    {"trnicros", "Iris Cross"},    {"trnidiam", "Iris Diamond"},
    {"trninset", "Inset"},         {"trniris", nullptr},
    {"trnirnd", "Iris Round"},     {"trnisqr", "Iris Squared"},
    {"trnistar", "Iris Star"},     {"trnlantn", nullptr},
    {"trnmorph", nullptr},         {"trnmosai", "Mosaic"},
    {"trnori", "Origami Unfold"},  {"trnpeel", "Peel"},
    {"trnping", "Flash Over"},     {"trnpush", "Push"},
    {"trnrand", "Random Dissolve"}, {"trnroll", "Roll"},
    {"trnrotat", "Rotation"},      {"trnsdoor", "Sliding Doors"},
    {"trnshred", "Shredder"},      {"trnsiris", nullptr},
    {"trnslbox", "Sliding Boxes"}, {"trnslide", "Slide"},
    {"trnslqua", "Sliding Quarters"}, {"trnspher", "Sphere"},
    {"trnspin", "Spin Away"},      {"trnspirl", "Spiral"},
    {"trnsuck", nullptr},          {"trnsuckp", nullptr},
    {"trnsupp", nullptr},          {"trnswap", "Swap"},
    {"trnswing", "Swinging Door"}, {"trnswirl", nullptr},
    {"trnswngh", "Vertical Swinging Door"}, {"trntpeel", "Peel"},
    {"trntroll", "Roll"},          {"trnvblnd", "Venetian Blinds"},
    {"trnwater", nullptr},         {"trnwepgl", nullptr},
    {"trnwheel", "Pin Wheel"},     {"trnwipe", "Wipe"},
    {"trnwscrn", "Windscreen Wiper"}, {"trnxorfd", nullptr},
    {"trnyplas", "Brightness Plasma"}, {"trnzoomo", "Zoom Out"},
    {"trnzoom", "Center Zoom"},
};
// Stops the build when a row is added or lost without this number being changed along with it.
static_assert(sizeof transitionRows / sizeof transitionRows[0] == 77);

constexpr NameRow filterRows[] = {
    {"vfxblur", "Blur"},         {"vfxbrico", "Recolor"},       {"vfxcolor", "Colorize"},
    {"vfxdefla", "Deflate"},     {"vfxdith", "Dither"},         {"vfxdream", nullptr},
    {"vfxdust", nullptr},        {"vfxedged", "Edge Detection"}, {"vfxembos", "Emboss"},
    {"vfxfade", "Fade"},         {"vfxflame", "Flame"},         {"vfxflop", "Flip"},
    {"vfxglue", "Glue"},         {"vfxgrey", nullptr},          {"vfxhsi", nullptr},
    {"vfxincog", "Incognito"},   {"vfxinfla", "Inflate"},       {"vfxinver", nullptr},
    {"vfxlantn", nullptr},       {"vfxlight", nullptr},         {"vfxmedia", "Denoise"},
    {"vfxmirro", nullptr},       {"vfxmshad", nullptr},         {"vfxofilm", "Aged Film"},
    {"vfxpaint", "Oil Paint"},   {"vfxpersp", nullptr},         {"vfxpoint", nullptr},
    {"vfxrand", "Random Fade"},  {"vfxrgb", "Colorize"},        {"vfxrippl", "Ripple"},
    {"vfxround", nullptr},       {"vfxrustl", "Rustle"},        {"vfxsharp", "Sharpen"},
    {"vfxswirl", "Swirl"},       {"vfxthrsh", "Threshold"},     {"vfxwind", "Wind"},
    {"vfxxor", "XOR Color"},     {"vfxyuv", nullptr},           {"vfxzoom", nullptr},
};
static_assert(sizeof filterRows / sizeof filterRows[0] == 39);

// Matches case-sensitively anywhere in the name, so a path or extension around the key does no
// harm. Row order matters where one key begins another: "trnzoomo" must stay before "trnzoom", or
// Zoom Out would turn into Center Zoom. A known effect without an heir and an unknown name both
// give null.
template <size_t N> const char* lookUp(const NameRow (&rows)[N], const char* name)
{
  if (!name) return nullptr;
  for (const NameRow& row : rows)
    if (std::strstr(name, row.key)) return row.native;
  return nullptr;
}

} // namespace

const char* KLOldTransitionName(const char* oldName) { return lookUp(transitionRows, oldName); }
const char* KLOldFilterName(const char* oldName) { return lookUp(filterRows, oldName); }

// --- The import ----------------------------------------------------------

namespace {

// One attached effect record: its kind and the old effect's file name.
struct OldEffect {
  int32_t kind;
  std::string name;
};

// Fields 10 to 16 of an object record, read past.
bool skipRecordTail(KLOldProjectReader& r, int32_t version, int32_t kind)
{
  uint32_t flag;
  std::string text;
  if (!r.skip(8) || !r.readBlock(nullptr) || !r.skip(88)) return false;
  if (version >= 3 && !r.readBlock(nullptr)) return false;
  // Three blocks follow the 88 bytes in either case: three here below version 3, or the one above
  // plus two from version 3 on.
  const int blocks = version < 3 ? 3 : 2;
  for (int i = 0; i < blocks; ++i)
    if (!r.readBlock(nullptr)) return false;
  if (!r.readU32(&flag)) return false;
  if (flag && (!r.readString(&text) || !r.readBlock(nullptr) || !r.readBlock(nullptr))) return false;
  if (kind == 0) {
    int32_t pairs;
    if (!r.skip(4) || !r.readI32(&pairs)) return false;
    // Ten bytes per pair of timecodes, checked as one read.
    if (pairs > 0 && !r.skip(int64_t(pairs) * 10)) return false;
  }
  return true;
}

// Field 17, up to the first record that does not fit.
void readEffects(KLOldProjectReader& r, std::vector<OldEffect>* out)
{
  int32_t count;
  if (!r.readI32(&count)) return;
  // Every record takes at least 8 bytes, so a damaged count ends at the
  // chunk's end, not after count rounds.
  for (int32_t i = 0; i < count; ++i) {
    OldEffect e;
    if (!r.readI32(&e.kind) || !r.readString(&e.name)) return;
    // Only these two kinds carry the extra 10 bytes and two blocks. They must be consumed for kind
    // 6 as well, although only kind 3 is used later, or the next record would start at the wrong
    // place.
    if ((e.kind == 3 || e.kind == 6) && (!r.skip(10) || !r.readBlock(nullptr) || !r.readBlock(nullptr))) return;
    out->push_back(std::move(e));
  }
}

} // namespace

// Reads one object record and leaves the reader at the next one, so fields must be consumed even
// for kinds that create nothing. Clips are placed before the tail is read: damage there costs the
// filters but not the clips.
void KLImportOldObject(KLOldProjectReader& r, KLProject* project, const uint8_t* settings, int side, int group)
{
  // Everything the clips need is read before any clip is made, so a record
  // cut short makes nothing.
  int32_t version, kind;
  uint32_t value;
  std::string name, text;
  if (!r.readI32(&version) || !r.readI32(&kind) || !r.readString(&name)) return;
  if (kind == 0 && !r.readString(&text)) return;
  const char* transition = kind == 1 ? KLOldTransitionName(name.c_str()) : nullptr;
  if (!r.readU32(&value) || !r.readString(&text) || !r.readBlock(nullptr)) return;
  // This extra block exists for kind 2 from version 4 on, but for kind 8 in version 4 alone.
  if (((kind == 2 && version >= 4) || (kind == 8 && version == 4)) && !r.readBlock(nullptr)) return;
  KLOldTimecode tc[4];
  for (KLOldTimecode& t : tc)
    if (!t.read(r)) return;

  const long double f = KLOldFrameRate(settings, project);
  const float start = float(tc[0].secondsAt(f));
  const float end = float(tc[1].secondsAt(f));
  const float in = float(tc[2].secondsAt(f));
  // The fourth timecode is a length, not an end point. Example at 25 frames per second: an in
  // point of 2 s and a length of 3 s 5 frames give out = 2 + 3.2 = 5.2.
  const float out = float(in + tc[3].secondsAt(f));
  // A rate so small that a time overflows would put clips at infinity: such
  // a record makes nothing and is only read past.
  const bool timed = std::isfinite(start) && std::isfinite(end) && std::isfinite(in) && std::isfinite(out);

  KLClip* video = nullptr;
  KLClip* sound = nullptr;
  if (kind == 0 && timed) {
    // Video-side records make both a picture and a sound clip from the same media, audio-side
    // records just the sound. Either may come back null without stopping the other.
    if (side) {
      video = current.clipFromMedia(name.c_str(), 1);
      if (video) KLDebugMessage("Video object for %s created successfully", name.c_str());
    }
    sound = current.clipFromMedia(name.c_str(), 2);
    if (sound) KLDebugMessage("Audio object for %s created successfully", name.c_str());
  }
  // Trimming has to come before placing, because a refused clip no longer exists afterwards.
  if (video) current.clipTrim(video, in, out);
  if (sound) current.clipTrim(sound, in, out);
  // A clip the group refuses is gone with the call.
  if (video && !current.placeClipOnTrack(project, group, video, start, end)) video = nullptr;
  if (sound && !current.placeClipOnTrack(project, group, sound, start, end)) sound = nullptr;
  // Every transition goes to the first group, whatever chunk it came from.
  if (transition && timed) current.addTransition(project, 1, transition, start, end);

  // Filters of the effect records that were whole, up to a damaged one.
  std::vector<OldEffect> effects;
  if (!skipRecordTail(r, version, kind)) return;
  readEffects(r, &effects);
  for (const OldEffect& e : effects) {
    if (e.kind != 3) continue;
    KLDebugMessage("%s", e.name.c_str());
    // Filters go to the picture clip only, and only while it sits on a track; audio-side records
    // therefore get none.
    if (!video || !video->track) continue;
    if (const char* filter = KLOldFilterName(e.name.c_str())) current.clipAddFilter(video, filter);
  }
}

int KLImportOldTrackChunk(KLOldProjectReader& r, KLProject* project, int index, const uint8_t* settings, int side)
{
  const uint32_t tag = KLOldTrackTag(side, index);
  if (!tag || !r.findChunk(tag)) return 0;
  // Ends for damaged data too: each record either consumes bytes or fails and sets remaining to 0.
  // The result is 1 whenever the chunk was found, even if its records made nothing.
  while (r.remaining > 0) {
    KLDebugMessage("Chunk Found for counter value: %x", unsigned(index));
    KLImportOldObject(r, project, settings, side, index + 1);
  }
  return 1;
}

void KLImportOldInto(KLOldProjectReader& r, KLProject* project)
{
  current.projectAddAudioTrack(project);
  if (!r.findChunk(KLOldTag('M', 'A', 'I', 'N'))) return;
  KLDebugMessage("Valid TR v3.x Projectfile found!");
  // A settings block of another length leaves these zeros: no additional
  // tracks, and the new project's frame rate.
  uint8_t settings[KL_OLD_SETTINGS_SIZE] = {};
  uint32_t value;
  std::string text;
  if (!r.readU32(&value) || !r.readString(&text) || !r.readBlockOfSize(settings, KL_OLD_SETTINGS_SIZE)) return;
  const int count = KLOldTrackCount(settings);
  // Example: a count of 3 adds five video and five audio tracks, and the chunks with indexes 0 to
  // 5 are then read into groups 1 to 6.
  for (int i = 0; i < count + 2; ++i) {
    current.projectAddVideoTrack(project);
    current.projectAddAudioTrack(project);
  }
  // Only the indexes 0 to 10 have chunk tags.
  const int last = count + 2 < 10 ? count + 2 : 10;
  for (int side = 1; side >= 0; --side)
    for (int i = 0; i <= last; ++i) KLImportOldTrackChunk(r, project, i, settings, side);
}

// Returns null only when no project could be created. If the file cannot be opened or has no MAIN
// chunk, the caller still receives the new project, with just the one audio track requested for
// it.
KLProject* KLImportOldProject(const char* path)
{
  KLProject* project = current.newTimelineProject(1);
  if (!project) return nullptr;
  KLOldProjectReader reader;
  reader.open(path, ".tvpf");
  KLImportOldInto(reader, project);
  reader.close();
  return project;
}
