#include "fakehost.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace fake {

const Field* Effect::field(std::string_view name) const
{
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

int32_t Effect::id(std::string_view name) const
{
  const Field* f = field(name);
  return f ? f->id : -1;
}

void Clip::setColor(int32_t id, uint8_t blue, uint8_t green, uint8_t red, double time)
{
  auto& keys = colors[id];
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const ColorKey& k) { return k.time == time; }), keys.end());
  keys.push_back({time, {blue, green, red}});
  std::sort(keys.begin(), keys.end(), [](const ColorKey& l, const ColorKey& r) { return l.time < r.time; });
}

void Clip::colorAt(int32_t id, double t, uint8_t bgr[3]) const
{
  auto it = colors.find(id);
  if (it == colors.end() || it->second.empty()) {
    bgr[0] = bgr[1] = bgr[2] = 0;
    return;
  }
  const auto& keys = it->second;
  if (t <= keys.front().time) {
    std::memcpy(bgr, keys.front().bgr, 3);
    return;
  }
  for (size_t i = 1; i < keys.size(); ++i) {
    if (t <= keys[i].time) {
      const double u = (t - keys[i - 1].time) / (keys[i].time - keys[i - 1].time);
      for (int c = 0; c < 3; ++c) bgr[c] = uint8_t(keys[i - 1].bgr[c] + (keys[i].bgr[c] - keys[i - 1].bgr[c]) * u);
      return;
    }
  }
  std::memcpy(bgr, keys.back().bgr, 3);
}

void Clip::setFloat(int32_t id, double time, double value)
{
  auto& keys = floats[id];
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const FloatKey& k) { return k.time == time; }), keys.end());
  keys.push_back({time, value});
  std::sort(keys.begin(), keys.end(), [](const FloatKey& l, const FloatKey& r) { return l.time < r.time; });
}

double Clip::floatAt(int32_t id, double t) const
{
  auto it = floats.find(id);
  if (it == floats.end() || it->second.empty()) return 0;
  const auto& keys = it->second;
  if (t <= keys.front().time) return keys.front().value;
  for (size_t i = 1; i < keys.size(); ++i)
    if (t <= keys[i].time)
      return keys[i - 1].value +
             (keys[i].value - keys[i - 1].value) * (t - keys[i - 1].time) / (keys[i].time - keys[i - 1].time);
  return keys.back().value;
}

void Clip::deleteUserData()
{
  if (!user->remove || !user->value) return;
  KLInstance inst;
  prepare(inst, user->services, KL_CALL_CLIP_DELETE);
  inst.CallContext.Clip = this;
  user->remove(&inst, reinterpret_cast<void*>(user->value.load()));
  ++user->deletes;
  release(inst);
  user->value = 0;
}

UserData::~UserData()
{
  if (!remove || !value) return;
  // A clip of this value alone, not owning it.
  Clip clip;
  clip.user = std::shared_ptr<UserData>(this, [](UserData*) {});
  clip.deleteUserData();
}

namespace {

Host* g_declaring = nullptr;

Clip* clipOf(KLInstance* inst) { return static_cast<Clip*>(inst->Context->Clip); }

int setLocalError(KLInstance* inst, const char* text)
{
  std::free(inst->Context->ErrorText);
  inst->Context->ErrorText = text ? strdup(text) : nullptr;
  return 1;
}

int execScriptIn(KLInstance* inst, void* key, const char* text)
{
  if (!g_declaring) return 0;
  if (key != inst) g_declaring->foreignKey = true;
  return g_declaring->exec(text);
}

// One buffer per thread, overwritten by every call, as the host's is.
const char16_t* translate(KLInstance*, const char* context, const char* text)
{
  thread_local std::u16string buffer;
  buffer.clear();
  for (const char* c = text; *c; ++c) buffer.push_back(char16_t(static_cast<unsigned char>(*c)));
  if (g_declaring)
    g_declaring->translations.push_back({int(g_declaring->effects.size()) - 1, context, text});
  return buffer.c_str();
}

int32_t paramGetLong(KLInstance* inst, int fn, int)
{
  const Clip* clip = clipOf(inst);
  if (!clip) return 0;
  auto it = clip->longs.find(fn);
  return it == clip->longs.end() ? 0 : it->second;
}

int32_t paramSetLong(KLInstance* inst, int fn, int, int32_t value)
{
  Clip* clip = clipOf(inst);
  if (!clip) return 0;
  clip->longs[fn] = value;
  clip->calls.push_back("Long " + std::to_string(fn) + " " + std::to_string(value));
  return 1;
}

int paramGetColor(KLInstance* inst, int fn, int, uint8_t* colour, double time)
{
  const Clip* clip = clipOf(inst);
  if (!clip) return 0;
  clip->colorAt(fn, time, colour); // three bytes; the fourth is the caller's
  return 1;
}

int paramSetColor(KLInstance* inst, int fn, int, const uint8_t* colour, double time)
{
  Clip* clip = clipOf(inst);
  if (!clip) return 0;
  clip->setColor(fn, colour[0], colour[1], colour[2], time);
  char text[96];
  std::snprintf(text, sizeof text, "Color %d %d %d %d %d @%g", fn, colour[0], colour[1], colour[2], colour[3], time);
  clip->calls.push_back(text);
  return 1;
}

double paramGetFloat(KLInstance* inst, int fn, int, double time)
{
  const Clip* clip = clipOf(inst);
  return clip ? clip->floatAt(fn, time) : 0;
}

int paramSetFloat(KLInstance* inst, int fn, int, double time, double value)
{
  Clip* clip = clipOf(inst);
  if (!clip) return 0;
  clip->setFloat(fn, time, value);
  char text[96];
  std::snprintf(text, sizeof text, "Float %d %g @%g", fn, value, time);
  clip->calls.push_back(text);
  return 1;
}

int userDataSet(KLInstance* inst, intptr_t value)
{
  Clip* clip = clipOf(inst);
  if (!clip) return 0;
  clip->user->value = value;
  return 1;
}

intptr_t userDataGet(KLInstance* inst)
{
  const Clip* clip = clipOf(inst);
  return clip ? clip->user->value.load() : 0;
}

std::string narrow(const char16_t* text)
{
  std::string s;
  for (; *text; ++text) s.push_back(*text < 0x100 ? char(*text) : '?');
  return s;
}

// Addresses in script text: upper-case hexadecimal without leading zeros.
const std::string kHex = "(0|[1-9A-F][0-9A-F]*)";

uintptr_t hex(const std::string& text) { return uintptr_t(std::stoull(text, nullptr, 16)); }

const char16_t* wordText(const std::string& address) { return reinterpret_cast<const char16_t*>(hex(address)); }

std::string quoted(const std::string& text) { return "(word *)u\"" + text + "\""; }

} // namespace

Host::Host()
{
  services.KLMalloc = std::malloc;
  services.KLFree = std::free;
  services.KLSetLocalError = setLocalError;
  services.KLExecScriptIn = execScriptIn;
  services.KLTranslate = translate;
  services.KLParamGetLong = paramGetLong;
  services.KLParamSetLong = paramSetLong;
  services.KLParamGetColor = paramGetColor;
  services.KLParamSetColor = paramSetColor;
  services.KLParamGetFloat = paramGetFloat;
  services.KLParamSetFloat = paramSetFloat;
  services.KLUserDataSet = userDataSet;
  services.KLUserDataGet = userDataGet;
}

int Host::declare(Callback entry)
{
  KLInstance inst;
  prepare(inst, &services, KL_CALL_DECLARE);
  g_declaring = this;
  const int result = entry(&inst);
  g_declaring = nullptr;
  release(inst);
  return result;
}

int Host::exec(const char* text)
{
  static const std::regex open("^KLEffect obj; obj\\.Name = \"([^\"]*)\"; obj\\.Sign = \"([^\"]*)\"; obj\\.Version = 0x" +
                               kHex + ";$");
  static const std::regex description("^obj\\.DescriptionW = \\(word \\*\\)0x" + kHex + ";$");
  static const std::regex callback("^obj\\.(InitFunction|RenderVideoFunctionRT|DeleteUserData) = 0x" + kHex + ";$");
  static const std::regex field("^\\*\\(\\(int \\*\\)0x" + kHex +
                                "\\) = KLDataFieldAdd\\( &obj\\.df, \"([A-Za-z]+)\", \"([^\"]*)\", (.*) \\);$");
  static const std::regex plainLabel("^\"([^\"]*)\", ([A-Za-z|]+)$");
  static const std::regex wordLabel("^\\(word \\*\\)0x" + kHex + ", ([A-Za-z|]+)$");
  static const std::regex rangedLabel("^\\(word \\*\\)0x" + kHex +
                                      ", (-?[0-9]+\\.[0-9]{6}),(-?[0-9]+\\.[0-9]{6}), ([A-Za-z|]+)$");
  static const std::regex help("^KLDataFieldHelpbyId\\( &obj\\.df, (-?[0-9]+), \\(word \\*\\)0x" + kHex + " \\);$");
  static const std::regex item("^DataFieldSelItemAddById\\( &obj\\.df, (-?[0-9]+), \\(word \\*\\)0x" + kHex +
                               ", 0x" + kHex + " \\);$");

  const std::string line = text;
  lines.push_back(line);
  auto reject = [&](const char* why) {
    rejected.push_back(std::string(why) + ": " + line);
    return 0;
  };
  Effect* current = !effects.empty() && !effects.back().added ? &effects.back() : nullptr;
  std::smatch m;

  if (std::regex_match(line, m, open)) {
    if (current) return reject("record still open");
    Effect e;
    e.name = m[1];
    e.sign = m[2];
    e.version = unsigned(hex(m[3]));
    e.lines.push_back(line);
    effects.push_back(std::move(e));
    return 1;
  }
  if (!current) return reject("no open record");

  if (std::regex_match(line, m, description)) {
    current->description = narrow(wordText(m[1]));
    current->lines.push_back("obj.DescriptionW = " + quoted(current->description) + ";");
  } else if (std::regex_match(line, m, callback)) {
    const uintptr_t address = hex(m[2]);
    if (m[1] == "InitFunction")
      current->init = reinterpret_cast<Callback>(address);
    else if (m[1] == "RenderVideoFunctionRT")
      current->render = reinterpret_cast<Callback>(address);
    else {
      current->hasDeleteUserData = true;
      current->deleteUserData = reinterpret_cast<DeleteCallback>(address);
    }
    current->lines.push_back("obj." + m[1].str() + " = &fn;");
  } else if (std::regex_match(line, m, field)) {
    Field f;
    f.type = m[2];
    f.name = m[3];
    const std::string rest = m[4];
    std::smatch r;
    std::string labelText;
    if (f.type == "Input" && std::regex_match(rest, r, plainLabel)) {
      f.label = r[1];
      f.flags = r[2];
      labelText = "\"" + f.label + "\", " + f.flags;
    } else if ((f.type == "Long" || f.type == "FloatA") && std::regex_match(rest, r, rangedLabel)) {
      f.label = narrow(wordText(r[1]));
      f.ranged = true;
      f.min = std::stod(r[2]);
      f.max = std::stod(r[3]);
      f.flags = r[4];
      labelText = quoted(f.label) + ", " + r[2].str() + "," + r[3].str() + ", " + f.flags;
    } else if (f.type != "Input" && f.type != "Long" && f.type != "FloatA" && std::regex_match(rest, r, wordLabel)) {
      f.label = narrow(wordText(r[1]));
      f.flags = r[2];
      labelText = quoted(f.label) + ", " + f.flags;
    } else {
      return reject("field arguments");
    }
    const int32_t index = int32_t(current->fields.size());
    f.id = distinctIds ? int32_t(1000 * effects.size()) + index : index;
    *reinterpret_cast<int32_t*>(hex(m[1])) = f.id;
    current->lines.push_back("*((int *)&id) = KLDataFieldAdd( &obj.df, \"" + f.type + "\", \"" + f.name + "\", " +
                             labelText + " );");
    current->fields.push_back(std::move(f));
  } else if (std::regex_match(line, m, help)) {
    const int32_t id = std::stoi(m[1]);
    auto it = std::find_if(current->fields.begin(), current->fields.end(), [&](const Field& f) { return f.id == id; });
    if (it == current->fields.end()) return reject("help for an unknown field id");
    it->hasHelp = true;
    it->help = narrow(wordText(m[2]));
    current->lines.push_back("KLDataFieldHelpbyId( &obj.df, " + it->name + ", " + quoted(it->help) + " );");
  } else if (std::regex_match(line, m, item)) {
    const int32_t id = std::stoi(m[1]);
    auto it = std::find_if(current->fields.begin(), current->fields.end(), [&](const Field& f) { return f.id == id; });
    if (it == current->fields.end()) return reject("item for an unknown field id");
    if (it->type != "Selector") return reject("item for a field that is no selector");
    it->items.emplace_back(narrow(wordText(m[2])), int32_t(hex(m[3])));
    current->lines.push_back("DataFieldSelItemAddById( &obj.df, " + it->name + ", " + quoted(it->items.back().first) +
                             ", 0x" + m[3].str() + " );");
  } else if (line == "EffectAdd( obj );") {
    if (current->sign.empty()) return reject("no Sign");
    current->added = true;
    current->active = !std::any_of(effects.begin(), effects.end() - 1, [&](const Effect& e) {
      return e.active && e.sign == current->sign && e.version >= current->version;
    });
    current->lines.push_back(line);
  } else {
    return reject("unknown line");
  }
  return 1;
}

const Effect* Host::active(std::string_view sign) const
{
  for (const Effect& e : effects)
    if (e.active && e.sign == sign) return &e;
  return nullptr;
}

const Effect* Host::lastDeclared(std::string_view sign) const
{
  for (auto it = effects.rbegin(); it != effects.rend(); ++it)
    if (it->sign == sign) return &*it;
  return nullptr;
}

Clip Host::init(const Effect& effect, int* result)
{
  Clip clip;
  clip.user->remove = effect.deleteUserData;
  clip.user->services = &services;
  KLInstance inst;
  prepare(inst, &services, KL_CALL_CLIP);
  inst.CallContext.Clip = &clip;
  inst.ClipTime = clip.time;
  const int r = effect.init(&inst);
  if (result) *result = r;
  release(inst);
  return clip;
}

void prepare(KLInstance& inst, KLHostServices* services, int kind)
{
  std::memset(&inst, 0, sizeof inst);
  inst.HostName = KL_HOST_NAME;
  inst.HostVersion = KL_HOST_VERSION;
  inst.Services = services;
  inst.Context = &inst.CallContext;
  std::memcpy(inst.Language, "EN", 3);
  inst.CallContext.Kind = kind;
}

void release(KLInstance& inst)
{
  std::free(inst.CallContext.ErrorText);
  inst.CallContext.ErrorText = nullptr;
}

std::vector<uint32_t> taggedPicture(uint32_t tag, int w, int h)
{
  std::vector<uint32_t> pixels(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[size_t(y) * w + x] = tagged(tag, x, y);
  return pixels;
}

RenderResult render(Host& host, const RenderJob& job)
{
  RenderResult r;
  r.out.assign(size_t(std::max(job.w, 0)) * size_t(std::max(job.h, 0)) * (job.depth == 64 ? 2 : 1), kSentinel);
  KLInstance inst;
  prepare(inst, &host.services, KL_CALL_VIDEO_RENDER);
  inst.CallContext.Clip = const_cast<Clip*>(job.clip);
  inst.Width = job.w;
  inst.Height = job.h;
  inst.Depth = job.depth;
  inst.ClipTime = job.p;
  inst.InputA = const_cast<uint32_t*>(job.a);
  inst.InputB = const_cast<uint32_t*>(job.b);
  inst.Output = r.out.data();
  r.result = job.effect->render(&inst);
  if (inst.CallContext.ErrorText) r.error = inst.CallContext.ErrorText;
  r.inputA = inst.InputA;
  r.inputB = inst.InputB;
  release(inst);
  return r;
}

} // namespace fake
