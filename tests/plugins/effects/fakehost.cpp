/*
 * Builds a KLHostServices table whose entries are static functions, each reaching the live
 * FakeHost through FakeHost::current. A call from a module through that table records its
 * arguments in the host's public vectors, or answers from the maps a test filled beforehand.
 * Pictures made through the table are entered in alive and leave it through picFree or release,
 * while pictures lent for rendering stay in renders_ until the host is destroyed. Declaration
 * lines pass through resolve, which swaps raw addresses for stable text and notes misuse in
 * faults. The host must exist before the first service call and outlive the last one.
 */
#include "fakehost.h"

#include "core/klpicture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

// Set by the constructor and reset by the destructor. The services dereference it without a check,
// so keep one host at a time and let it outlive every Result, whose deleter also goes through it.
FakeHost* FakeHost::current = nullptr;

std::vector<Segment> polygon(const std::vector<std::array<double, 2>>& points)
{
  std::vector<Segment> out;
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& a = points[i];
    // The modulo closes the outline: with four points, i = 3 pairs point 3 with point 0.
    const auto& b = points[(i + 1) % points.size()];
    // Handles are offsets from their own end point, so the end handle is the negated third. An
    // edge from (0,0) to (9,0) gets handles (3,0) and (-3,0), which puts the control points at x =
    // 3 and x = 6.
    const double dx = (b[0] - a[0]) / 3, dy = (b[1] - a[1]) / 3;
    out.push_back({{a[0], a[1], 0}, {b[0], b[1], 0}, {dx, dy, 0}, {-dx, -dy, 0}});
  }
  return out;
}

// Destroys directly and leaves alive alone, because pictures from makePic and makePic64 were never
// entered there.
void PicDestroy::operator()(KLPicture* p) const { KLPicDestroy(p); }

Pic makePic(int w, int h, std::array<uint8_t, 4> bgra, int x, int y)
{
  // Calls the core function instead of picNew, so a test's own pictures use up no picNewBudget and
  // do not show in alive.
  Pic p(KLPicCreate(w, h, 32));
  for (int i = 0; i < w * h; ++i) std::memcpy(p->Pixels32 + i * 4, bgra.data(), 4);
  p->X = int16_t(x);
  p->Y = int16_t(y);
  return p;
}

Pic makePic64(int w, int h, std::array<uint16_t, 4> bgra, int x, int y)
{
  Pic p(KLPicCreate(w, h, 64));
  // Pixels64 is indexed in 16-bit components, so i * 4 steps one pixel and the copy takes 8 bytes.
  for (int i = 0; i < w * h; ++i) std::memcpy(p->Pixels64 + i * 4, bgra.data(), 8);
  p->X = int16_t(x);
  p->Y = int16_t(y);
  return p;
}

std::string alphaRows(const KLPicture* p)
{
  std::ostringstream s;
  for (int r = 0; r < p->Height; ++r) {
    // The int cast makes the stream print a number; a uint8_t would come out as a character. Index
    // 3 is the alpha byte, so this suits 32-bit pictures only.
    for (int x = 0; x < p->Width; ++x) s << (x ? " " : "") << int(px(p, x, r)[3]);
    s << "\n";
  }
  return s.str();
}

namespace {

FakeHost& host() { return *FakeHost::current; }

// An icon as the script's KLPicFromXPM would read it: header, colour lines,
// and every pixel naming a colour. Returns the colour count, or -1.
int checkXpm(const char* const* xpm, int* width, int* height)
{
  int w = 0, h = 0, colours = 0, cpp = 0;
  // The header gives width, height, colour count and characters per pixel, so "16 16 3 1" means
  // three colour lines followed by 16 rows of 16 characters.
  if (std::sscanf(xpm[0], "%d %d %d %d", &w, &h, &colours, &cpp) != 4 || cpp < 1 || cpp > 2) return -1;
  std::set<std::string> defined;
  for (int i = 1; i <= colours; ++i) {
    // The length is tested first so that the key and " c " are known to fit. With cpp = 1 a line
    // such as "a c #FF0000" passes.
    if (int(std::strlen(xpm[i])) < cpp + 3 || std::strncmp(xpm[i] + cpp, " c ", 3) != 0) return -1;
    defined.insert(std::string(xpm[i], size_t(cpp)));
  }
  // The set drops repeated keys, so a colour defined twice makes it smaller than the declared
  // count and the icon is refused.
  if (int(defined.size()) != colours) return -1;
  for (int r = 0; r < h; ++r) {
    // Rows follow the header and the colour lines: with three colours the first row is xpm[4].
    const char* row = xpm[1 + colours + r];
    if (int(std::strlen(row)) != w * cpp) return -1;
    for (int x = 0; x < w; ++x)
      if (!defined.count(std::string(row + x * cpp, size_t(cpp)))) return -1;
  }
  *width = w;
  *height = h;
  return colours;
}

std::string narrow(const char16_t* text)
{
  std::string out;
  // Works per UTF-16 unit: anything outside ASCII turns into '?', and a surrogate pair gives two
  // of them.
  for (; *text; ++text) out += *text < 128 ? char(*text) : '?';
  return out;
}

uintptr_t hex(const std::string& digits) { return uintptr_t(std::strtoull(digits.c_str(), nullptr, 16)); }

} // namespace

struct FakeServices {
  static int setLocalError(KLInstance*, const char* text)
  {
    // Null leaves an empty string rather than an empty optional, so a test can still tell a
    // cleared error from one that was never set.
    if (text) host().error = text;
    else {
      host().error = "";
      host().errorCleared = true;
    }
    return 1;
  }

  // Every picture handed to the module comes through here. A budget of 2 lets two pictures through
  // and refuses the third, which is destroyed at once so that it does not leak; a negative budget
  // is never counted down and never refuses. A null picture costs nothing.
  static KLPicture* track(KLPicture* p)
  {
    if (!p) return nullptr;
    if (host().picNewBudget == 0) {
      KLPicDestroy(p);
      return nullptr;
    }
    if (host().picNewBudget > 0) --host().picNewBudget;
    host().alive.insert(p);
    return p;
  }
  static KLPicture* picNew(int w, int h) { return track(KLPicCreate(w, h, 32)); }
  static KLPicture* picNew64(int w, int h) { return track(KLPicCreate(w, h, 64)); }
  static KLPicture* picCopy(KLPicture* p) { return p ? track(KLPicCopy(p)) : nullptr; }
  static int picFree(KLPicture* p)
  {
    if (!p) return 0;
    // Lent pictures are looked for first, so that freeing one gets its own message. It stays
    // intact, since the host destroys it later.
    for (auto& [handle, pic] : host().renders_)
      if (pic == p) {
        host().faults.push_back("module freed a picture of the host");
        return 0;
      }
    // erase finds nothing for a second free or an unknown pointer. The fault is recorded and
    // KLPicDestroy is not reached, so the test can go on and report it.
    if (!host().alive.erase(p)) {
      host().faults.push_back("module freed a picture it does not hold");
      return 0;
    }
    KLPicDestroy(p);
    return 1;
  }

  static int execScriptIn(KLInstance* inst, void* key, const char* text)
  {
    if (key != inst) host().faults.push_back("line not keyed by its instance");
    host().rawLines.push_back(text);
    // Resolved during the call, because resolve reads the memory behind the addresses and that
    // memory need only be valid now.
    host().lines.push_back(host().resolve(text));
    return 1;
  }
  static int execScript(KLInstance*, const char* text)
  {
    host().evalLines.push_back(text);
    return 1;
  }
  static const char16_t* translate(KLInstance*, const char* context, const char* text)
  {
    // Each byte is widened to one UTF-16 unit, so the text should be ASCII. The one buffer is
    // reused, so a pointer returned earlier is not good after the next call; translationFresh_
    // lets resolve notice such use.
    host().translated_.assign(text, text + std::strlen(text));
    host().translatedContext_ = context;
    host().translatedText_ = text;
    host().translationFresh_ = true;
    return host().translated_.c_str();
  }

  static double getFloat(KLInstance*, int fn, int, double time)
  {
    // Logged before the lookup, so queries for fields the test never set, which answer 0, are seen
    // too.
    host().floatQueries.push_back({fn, time});
    auto it = host().floats.find(fn);
    return it == host().floats.end() ? 0 : it->second(time);
  }
  static int setFloat(KLInstance*, int fn, int, double time, double value)
  {
    host().floatKeys.push_back({fn, time, value});
    return 1;
  }
  static int getColor(KLInstance*, int fn, int, uint8_t* c, double)
  {
    auto it = host().colors.find(fn);
    const std::array<uint8_t, 3> v = it == host().colors.end() ? std::array<uint8_t, 3>{0, 0, 0} : it->second;
    std::memcpy(c, v.data(), 3);
    return 1;
  }
  static int setKeyTCB(KLInstance*, int fn, int, double time, double tension, double continuity, double bias)
  {
    host().keyShapes.push_back({fn, time, tension, continuity, bias});
    return 1;
  }
  static void pixelsScale(const uint32_t* source, int sourcePitch, int sourceWidth, int sourceHeight,
                          uint32_t* target, int targetPitch, int targetWidth, int targetHeight, int mode)
  {
    // The subtraction only has meaning when scaleBase points into the same buffer as source, so
    // the test sets it before the call.
    host().pixelsScaleCalls.push_back({source - host().scaleBase, sourcePitch, sourceWidth, sourceHeight, targetPitch,
                                 targetWidth, targetHeight, mode});
    // Pitches count pixels, not bytes, as the pointers are uint32_t. Shrinking 4 rows to 2 takes
    // source rows 0 and 2. The mode is recorded but does not change the result.
    for (int y = 0; y < targetHeight; ++y)
      for (int x = 0; x < targetWidth; ++x)
        target[size_t(y) * size_t(targetPitch) + size_t(x)] =
          source[size_t(y * sourceHeight / targetHeight) * size_t(sourcePitch) + size_t(x * sourceWidth / targetWidth)];
  }
  static int setColor(KLInstance*, int fn, int, const uint8_t* c, double time)
  {
    host().colorKeys.push_back({fn, {c[0], c[1], c[2]}, time});
    return 1;
  }
  static int32_t getLong(KLInstance*, int fn, int)
  {
    auto it = host().longs.find(fn);
    return it == host().longs.end() ? 0 : it->second;
  }
  static int32_t setLong(KLInstance*, int fn, int, int32_t value)
  {
    host().longSets.push_back({fn, value});
    return 1;
  }
  static void* getInput(KLInstance*, int fn, int)
  {
    auto it = host().inputs.find(fn);
    return it == host().inputs.end() ? nullptr : it->second;
  }
  static int setInput(KLInstance*, int fn, int, intptr_t value)
  {
    host().inputSets.push_back({fn, value});
    return 1;
  }
  // A marker that is not dereferenced here; renderPic uses it as a map key like any other handle.
  static void* previousTrack() { return reinterpret_cast<void*>(FakeHost::kPreviousTrack); }
  static void* getGeo(KLInstance*, int fn, int)
  {
    auto it = host().geos.find(fn);
    return it == host().geos.end() ? nullptr : it->second;
  }
  static int geoBounds(KLInstance*, void* geo, double* box, double)
  {
    auto it = host().bounds.find(geo);
    // Unknown geometry returns 0 and leaves the caller's box untouched.
    if (it == host().bounds.end()) return 0;
    std::memcpy(box, it->second.data(), sizeof(double) * 4);
    return 1;
  }
  static int geoGetCurves(KLInstance*, void* geo, double, int32_t option, void* user, KLGeoCurveFunc fn)
  {
    // Recorded before the lookup, so the size of curveOptions is the number of calls so far, this
    // one included, whatever geometry they asked for. The growth below relies on that.
    host().curveOptions.push_back(option);
    auto it = host().shapes.find(geo);
    if (it == host().shapes.end()) return 0;
    for (const Segment& s : it->second)
      if (fn(user, s.p0, s.p1, s.h0, s.h1) != 1) return 0;
    // With curvesGrowth = 2 the first call adds no segments, the second 2 and the third 4. An
    // empty shape adds none, which keeps front() below from being called on an empty vector.
    const size_t extra = it->second.empty() ? 0 : size_t(host().curvesGrowth) * (host().curveOptions.size() - 1);
    for (size_t i = 0; i < extra; ++i) {
      const Segment& s = it->second.front();
      if (fn(user, s.p0, s.p1, s.h0, s.h1) != 1) return 0;
    }
    return host().curvesResult;
  }
  static int geoChildren(KLInstance*, void* geo, void** list, int size)
  {
    auto it = host().children.find(geo);
    // Geometry without an entry counts as a single component, and the list is not written.
    if (it == host().children.end()) return 1;
    const int n = int(it->second.size());
    // A null list only asks for the count. The size limits what is written but not what is
    // returned: three children with size 2 fill two slots and return 3.
    if (list)
      for (int i = 0; i < std::min(n, size); ++i) list[i] = it->second[size_t(i)];
    return n;
  }
  // Only counted; the lent picture still belongs to renders_.
  static void renderPicFree(KLInstance*, KLPicture*) { ++host().renderFrees; }
  static int renderAborted(KLInstance*)
  {
    ++host().abortCalls;
    // The call is counted before the comparison, so abortAfter = 2 answers 0, 0 and then 1 from
    // there on. A negative value never aborts.
    return host().abortAfter >= 0 && host().abortCalls > host().abortAfter ? 1 : 0;
  }
  static KLPicture* renderPic(KLInstance*, void* track, double time)
  {
    ++host().renderCalls[track];
    host().renderTimes.push_back(time);
    // With 2 misses set, the handle answers null twice and then its picture. renderCalls and
    // renderTimes include the misses.
    if (auto miss = host().renderMisses.find(track); miss != host().renderMisses.end() && miss->second > 0) {
      --miss->second;
      return nullptr;
    }
    auto it = host().renders_.find(track);
    return it == host().renders_.end() ? nullptr : it->second;
  }
  static int32_t keepGet(KLInstance*) { return host().keep; }
  static int keepSet(KLInstance*, int32_t value)
  {
    host().keep = value;
    return 1;
  }
  // Tells only whether a non-empty error is set; the caller's buffer is not filled.
  static int getLocalError(KLInstance*, char*, int) { return host().error && !host().error->empty() ? 1 : 0; }
  static KLPicture* renderPicDepth(KLInstance* inst, void* track, double time, int depth)
  {
    // The depth is only recorded. The picture comes back with whatever depth the test gave it.
    host().depthRequests.push_back(depth);
    return renderPic(inst, track, time);
  }
};

namespace {

// The pitch is in bytes, and dst may point inside a larger picture. Integer division picks the
// pixel: 4 columns into 2 reads columns 0 and 2. With a zero size the loops do not run, so nothing
// is divided by it.
void scaleNearest(const KLPicture* src, uint8_t* dst, int pitch, int w, int h)
{
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      std::memcpy(dst + size_t(y) * pitch + size_t(x) * 4, px(src, x * src->Width / w, y * src->Height / h), 4);
}

FakeHost::ScaleCall scaleCall(const KLPicture* src, int w, int h, int mode, uint32_t fill)
{
  const uint8_t* p = src->Pixels32;
  // The pixels are copied because the source may be changed or freed before the test looks at the
  // record.
  return {w, h, mode, fill, src->X, src->Y, src->Width, src->Height,
          std::vector<uint8_t>(p, p + size_t(src->Width) * src->Height * 4)};
}

} // namespace

struct FakeScale {
  static KLPicture* scale(KLPicture* src, int w, int h)
  {
    host().scaleCalls.push_back(scaleCall(src, w, h, -1, 0));
    // Made through picNew, so the result counts against picNewBudget and is entered in alive. When
    // the budget is spent this is null, yet the call is already recorded.
    KLPicture* out = FakeServices::picNew(w, h);
    if (out) scaleNearest(src, out->Pixels32, w * 4, w, h);
    return out;
  }
  // Mode 1 fits the source into the target keeping its proportions, centred,
  // and fills the rest.
  static KLPicture* scaleInto(KLPicture* target, KLPicture* src, int w, int h, int mode, uint32_t fill)
  {
    host().scaleCalls.push_back(scaleCall(src, w, h, mode, fill));
    // The fill goes in first, over the whole target, and the scaled picture then overwrites its
    // middle without blending. Sizes come from the target itself; w, h and mode are only recorded.
    for (int i = 0; i < target->Width * target->Height; ++i) std::memcpy(target->Pixels32 + i * 4, &fill, 4);
    // The smaller ratio makes both sides fit. A 4x4 source in an 8x4 target gives k = min(2, 1) =
    // 1, so a = b = 4, cx = 2 and cy = 0: two filled columns on each side.
    const double k = std::min(double(target->Width) / src->Width, double(target->Height) / src->Height);
    // The small addend keeps a product that rounding left just under a whole number from being cut
    // to one pixel less.
    const int a = int(k * src->Width + 0.001), b = int(k * src->Height + 0.001);
    const int cx = (target->Width - a) / 2, cy = (target->Height - b) / 2;
    scaleNearest(src, px(target, cx, cy), target->Width * 4, a, b);
    return target;
  }
  static int mask(KLInstance* inst, KLPicture* target, void* geo, double time, int method, const uint8_t* c,
                  double blur, double ox, double oy)
  {
    // Recorded before any check, so refused calls are seen too. Blur and offsets go no further
    // than this record; the fill below does not use them.
    host().maskCalls.push_back({method, {c[0], c[1], c[2], c[3]}, blur, ox, oy});
    if (!host().maskResult) {
      host().error = "Mask failed";
      return 0;
    }
    // Filling by components needs at least two of them.
    if (method != 1 && (method != 0 || host().children[geo].size() < 2)) {
      host().error = "Unknown Mask method";
      return 0;
    }
    char error[kGeoErrorSize + 36] = "";
    // The first byte goes lowest: {1, 2, 3, 255} becomes 0xFF030201. The casts come before the
    // shifts so that the top byte is not shifted into the sign bit of an int.
    const uint32_t colour = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
    const int r = GeoFillPicture(inst, error, target, geo, time, colour);
    // The buffer starts out empty, so a failure without a message leaves the host's earlier error
    // as it was.
    if (!r && error[0]) host().error = error;
    return r;
  }
};

FakeHost::FakeHost(const char* hostName)
{
  current = this;
  services.KLMalloc = std::malloc;
  services.KLFree = std::free;
  services.KLSetLocalError = FakeServices::setLocalError;
  services.KLPicNew = FakeServices::picNew;
  services.KLPicNew64 = FakeServices::picNew64;
  services.KLPicFree = FakeServices::picFree;
  services.KLPicCopy = FakeServices::picCopy;
  services.KLExecScript = FakeServices::execScript;
  services.KLExecScriptIn = FakeServices::execScriptIn;
  services.KLParamGetGeo = FakeServices::getGeo;
  services.KLParamGetFloat = FakeServices::getFloat;
  services.KLParamSetFloat = FakeServices::setFloat;
  services.KLParamGetColor = FakeServices::getColor;
  services.KLParamSetColor = FakeServices::setColor;
  services.KLParamSetKeyTCB = FakeServices::setKeyTCB;
  services.KLPixelsScale = FakeServices::pixelsScale;
  services.KLParamGetInput = FakeServices::getInput;
  services.KLParamSetInput = FakeServices::setInput;
  services.KLParamGetLong = FakeServices::getLong;
  services.KLParamSetLong = FakeServices::setLong;
  services.KLPreviousTrack = FakeServices::previousTrack;
  services.KLGeoBounds = FakeServices::geoBounds;
  services.GeoGetCurves = FakeServices::geoGetCurves;
  services.KLGeoChildren = FakeServices::geoChildren;
  services.KLRenderPicFree = FakeServices::renderPicFree;
  services.KLRenderAborted = FakeServices::renderAborted;
  services.KLRenderPic = FakeServices::renderPic;
  services.KLRenderPicDepth = FakeServices::renderPicDepth;
  services.KLRequestKeepGet = FakeServices::keepGet;
  services.KLRequestKeepSet = FakeServices::keepSet;
  if (!services.KLGetLocalError) services.KLGetLocalError = FakeServices::getLocalError;
  services.KLTranslate = FakeServices::translate;
  services.KLPicScale = FakeScale::scale;
  services.KLPicScaleInto = FakeScale::scaleInto;
  services.KLGeoRenderMask = FakeScale::mask;

  inst.HostName = hostName;
  inst.HostVersion = KL_HOST_VERSION;
  // These two pointers lead back into this object, which is one reason FakeHost must not be
  // copied.
  inst.Services = &services;
  inst.Context = &inst.CallContext;
  std::strcpy(inst.Language, "EN");
  inst.Width = 4;
  inst.Height = 2;
  inst.PixelAspect = 1;
  // Equals Height / Width (2 / 4) at a pixel aspect of 1; keep these values in step when changing
  // the frame.
  inst.FrameAspect = 0.5;
  inst.Depth = 32;
  inst.FrameRate = 25;
  inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
}

FakeHost::~FakeHost()
{
  // Destroys what the module never freed. No picture may be in both alive and renders_, or it
  // would be destroyed twice.
  for (KLPicture* p : alive) KLPicDestroy(p);
  for (auto& [handle, pic] : renders_) KLPicDestroy(pic);
  current = nullptr;
}

// Ownership passes to the host, whose destructor destroys the picture. The caller must let go of
// it and add it under one handle only.
void FakeHost::addRender(void* handle, KLPicture* pic) { renders_[handle] = pic; }

void FakeHost::release(KLPicture* pic)
{
  // erase doubles as the check: a picture already released or freed is reported instead of being
  // destroyed again.
  if (alive.erase(pic)) KLPicDestroy(pic);
  else faults.push_back("test released a picture the module does not hold");
}

// Resolves the addresses of a declaration line the way the script does: a
// field-id address receives the new field's index, a UTF-16 address must be
// the translation asked for just before the line, an 8-bit address is read
// as a text, an icon address as an XPM array, a callback address by the name
// the test gave it.
std::string FakeHost::resolve(const std::string& line)
{
  std::smatch m;
  std::string out = line;
  // rfind at position 0 is a prefix test. Such a line opens a new effect, so its fields are
  // numbered from 0 again.
  if (out.rfind("KLEffect ", 0) == 0) fieldCount_ = 0;
  const bool addsField = out.find("DataFieldAdd(") != std::string::npos;

  // Matches the address with or without extra parentheses, as in "*(int *)0x1F = " and "*((int
  // *)0x1F) = ". Hex digits must be upper case here and in the patterns below.
  static const std::regex id(R"(^\*\(\(?int \*\)0x([0-9A-F]+)\)? = )");
  if (std::regex_search(out, m, id)) {
    *reinterpret_cast<int*>(hex(m[1])) = fieldCount_;
    // The fixed word ID keeps expected lines independent of addresses. The match refers into out,
    // so the new text is built in full before out is replaced, and m is not used again until the
    // next search.
    out = "*(int *)ID = " + m.suffix().str();
  }
  static const std::regex word(R"(\(word \*\)0x([0-9A-F]+))");
  // Each replacement removes the 0x address that matched, so the loop moves on to the next one.
  while (std::regex_search(out, m, word)) {
    std::string text = "STALE";
    // The address alone proves little, since the translation buffer is reused; the flag says it
    // was filled for this line. It is cleared after the first use, so a second address in the same
    // line reads STALE and adds a fault.
    if (translationFresh_ && hex(m[1]) == uintptr_t(translated_.c_str()))
      text = "T[" + translatedContext_ + ":" + narrow(translated_.c_str()) + "]";
    else faults.push_back("translation not used in the line that asked for it: " + line);
    translationFresh_ = false;
    out = m.prefix().str() + "(word *)" + text + m.suffix().str();
  }
  static const std::regex chars(R"(\(char \*\)0x([0-9A-F]+))");
  if (std::regex_search(out, m, chars))
    out = m.prefix().str() + "(char *)S[" + reinterpret_cast<const char*>(hex(m[1])) + "]" + m.suffix().str();
  static const std::regex icon(R"(KLPicFromXPM\( 0x([0-9A-F]+) \))");
  if (std::regex_search(out, m, icon)) {
    int w = 0, h = 0;
    const int colours = checkXpm(reinterpret_cast<const char* const*>(hex(m[1])), &w, &h);
    // A bad icon is recorded as -1, and its line shows XPM[bad].
    iconColours.push_back(colours);
    const std::string shown =
      colours < 0 ? std::string("XPM[bad]") : "XPM[" + std::to_string(w) + "x" + std::to_string(h) + "]";
    out = m.prefix().str() + "KLPicFromXPM( " + shown + " )" + m.suffix().str();
  }
  static const std::regex description(R"(^obj\.Description = 0x([0-9A-F]+);$)");
  static const std::regex callback(R"(^(eff|obj)\.(\w+) = 0x([0-9A-F]+);$)");
  // Must be tried before the callback pattern, which matches this line as well and would look the
  // text's address up among the function names.
  if (std::regex_search(out, m, description)) {
    out = "obj.Description = S[" + std::string(reinterpret_cast<const char*>(hex(m[1]))) + "];";
  } else if (std::regex_search(out, m, callback)) {
    auto it = names.find(hex(m[3]));
    // A callback the test did not name still gets a stable text instead of its address.
    out = m[1].str() + "." + m[2].str() + " = " + (it == names.end() ? std::string("<fn>") : it->second) + ";";
  }
  // The loop above clears the flag when a line uses its translation, so a flag still set here
  // means the text was asked for and dropped.
  if (translationFresh_) faults.push_back("translation asked for but not used: " + line);
  translationFresh_ = false;
  // Counted last, so the index stored above is the number of fields before this one: the first
  // field gets 0, the second 1.
  if (addsField) ++fieldCount_;
  return out;
}
