#include "fakehost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace fake {

int32_t Effect::id(std::string_view name) const
{
  for (const Field& f : fields)
    if (f.name == name) return f.id;
  return -1;
}

void Clip::setKey(int32_t id, double time, double v0, double v1, double v2)
{
  auto& k = keys[id];
  k.erase(std::remove_if(k.begin(), k.end(), [&](const Key& key) { return key.time == time; }), k.end());
  k.push_back({time, {v0, v1, v2}});
  std::sort(k.begin(), k.end(), [](const Key& l, const Key& r) { return l.time < r.time; });
}

void Clip::valueAt(int32_t id, double t, double out[3]) const
{
  out[0] = out[1] = out[2] = 0;
  auto it = keys.find(id);
  if (it == keys.end() || it->second.empty()) return;
  const auto& k = it->second;
  if (t <= k.front().time) {
    std::copy(k.front().value, k.front().value + 3, out);
    return;
  }
  for (size_t i = 1; i < k.size(); ++i)
    if (t <= k[i].time) {
      const double u = (t - k[i - 1].time) / (k[i].time - k[i - 1].time);
      for (int c = 0; c < 3; ++c) out[c] = k[i - 1].value[c] + (k[i].value[c] - k[i - 1].value[c]) * u;
      return;
    }
  std::copy(k.back().value, k.back().value + 3, out);
}

void Clip::deleteUserData()
{
  if (!user->remove || !user->value) return;
  KLInstance inst;
  prepare(inst, user->services, KL_CALL_CLIP_DELETE);
  inst.CallContext.Clip = this;
  user->remove(&inst, reinterpret_cast<void*>(user->value.load()));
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

// One buffer, overwritten by every call, as the host's is.
const char16_t* translate(KLInstance*, const char* context, const char* text)
{
  thread_local std::u16string buffer;
  buffer.clear();
  for (const char* c = text; *c; ++c) buffer.push_back(char16_t(static_cast<unsigned char>(*c)));
  if (g_declaring)
    g_declaring->translations.push_back(
        {int(g_declaring->effects.size()) - 1, context, text, g_declaring->lines.size()});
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

double paramGetFloat(KLInstance* inst, int fn, int, double time)
{
  const Clip* clip = clipOf(inst);
  if (!clip) return 0;
  double v[3];
  clip->valueAt(fn, time, v);
  return v[0];
}

int paramSetFloat(KLInstance* inst, int fn, int, double time, double value)
{
  Clip* clip = clipOf(inst);
  if (!clip) return 0;
  clip->setKey(fn, time, value);
  char text[96];
  std::snprintf(text, sizeof text, "Float %d %g @%g", fn, value, time);
  clip->calls.push_back(text);
  return 1;
}

int paramGetColor(KLInstance* inst, int fn, int, uint8_t* colour, double time)
{
  const Clip* clip = clipOf(inst);
  if (!clip) return 0;
  double v[3];
  clip->valueAt(fn, time, v);
  for (int c = 0; c < 3; ++c) colour[c] = uint8_t(v[c]); // the fourth byte is the caller's
  return 1;
}

int paramSetColor(KLInstance* inst, int fn, int, const uint8_t* colour, double time)
{
  Clip* clip = clipOf(inst);
  if (!clip) return 0;
  clip->setKey(fn, time, colour[0], colour[1], colour[2]);
  char text[96];
  std::snprintf(text, sizeof text, "Color %d %d %d %d @%g", fn, colour[0], colour[1], colour[2], time);
  clip->calls.push_back(text);
  return 1;
}

int userDataSet(KLInstance* inst, intptr_t value)
{
  Clip* clip = clipOf(inst);
  if (!clip) return 0;
  clip->user->value = value;
  ++clip->user->sets;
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
std::string wordQuoted(const std::string& text) { return "(word *)u\"" + text + "\""; }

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
  services.KLParamGetFloat = paramGetFloat;
  services.KLParamSetFloat = paramSetFloat;
  services.KLParamGetColor = paramGetColor;
  services.KLParamSetColor = paramSetColor;
  services.KLUserDataSet = userDataSet;
  services.KLUserDataGet = userDataGet;
}

int Host::declare(Callback entry)
{
  KLInstance inst;
  prepare(inst, &services, KL_CALL_DECLARE);
  inst.HostName = hostName;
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
  static const std::regex callback(
      "^obj\\.(InitFunction|RenderVideoFunctionRT|RenderVideoFunction|DeleteUserData|OnDialogOpen) = 0x" + kHex +
      ";$");
  static const std::regex icon("^obj\\.Icon = KLPicFromXPM\\( 0x" + kHex + " \\);$");
  static const std::regex field("^\\*\\(\\(int \\*\\)0x" + kHex +
                                "\\) = KLDataFieldAdd\\( &obj\\.df, \"([A-Za-z]+)\", \"([^\"]*)\", (.*) \\);$");
  static const std::regex plainLabel("^\"([^\"]*)\", ([A-Za-z|]+)$");
  static const std::regex wordLabel("^\\(word \\*\\)0x" + kHex + ", ([A-Za-z|]+)$");
  static const std::regex rangedLabel("^\\(word \\*\\)0x" + kHex +
                                      ", (-?[0-9]+\\.[0-9]{6}),(-?[0-9]+\\.[0-9]{6}), ([A-Za-z|]+)$");
  static const std::regex help("^KLDataFieldHelpbyId\\( &obj\\.df, (-?[0-9]+), \\(word \\*\\)0x" + kHex + " \\);$");
  static const std::regex item("^DataFieldSelItemAddById\\( &obj\\.df, (-?[0-9]+), \\(word \\*\\)0x" + kHex +
                               ", 0x" + kHex + " \\);$");
  static const std::regex group("^DataFieldGroupItemAddById\\( &obj\\.df, (-?[0-9]+), (-?[0-9]+) \\);$");

  const std::string line = text;
  lines.push_back(line);
  auto reject = [&](const char* why) {
    rejected.push_back(std::string(why) + ": " + line);
    return 0;
  };
  Effect* current = !effects.empty() && !effects.back().added ? &effects.back() : nullptr;
  auto byId = [&](int32_t id) -> Field* {
    for (Field& f : current->fields)
      if (f.id == id) return &f;
    return nullptr;
  };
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
    current->lines.push_back("obj.DescriptionW = " + wordQuoted(current->description) + ";");
  } else if (std::regex_match(line, m, icon)) {
    current->icon = reinterpret_cast<const char* const*>(hex(m[1]));
    current->lines.push_back("obj.Icon = KLPicFromXPM( &xpm );");
  } else if (std::regex_match(line, m, callback)) {
    const uintptr_t address = hex(m[2]);
    if (m[1] == "InitFunction")
      current->init = reinterpret_cast<Callback>(address);
    else if (m[1] == "RenderVideoFunctionRT")
      current->render = reinterpret_cast<Callback>(address);
    else if (m[1] == "OnDialogOpen")
      current->onDialogOpen = reinterpret_cast<Callback>(address);
    else if (m[1] == "RenderVideoFunction") {
      current->hasRenderPicture = true;
      current->renderPicture = reinterpret_cast<PictureCallback>(address);
    }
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
    const bool ranged = f.type == "Long" || f.type == "FloatA" || f.type == "Angle";
    std::smatch r;
    std::string labelText;
    if ((f.type == "Input" || f.type == "RichText") && std::regex_match(rest, r, plainLabel)) {
      f.label = r[1];
      f.flags = r[2];
      labelText = "\"" + f.label + "\", " + f.flags;
    } else if (ranged && std::regex_match(rest, r, rangedLabel)) {
      f.label = narrow(wordText(r[1]));
      f.ranged = true;
      f.min = std::stod(r[2]);
      f.max = std::stod(r[3]);
      f.flags = r[4];
      labelText = wordQuoted(f.label) + ", " + r[2].str() + "," + r[3].str() + ", " + f.flags;
    } else if (f.type != "RichText" && !ranged && std::regex_match(rest, r, wordLabel)) {
      f.label = narrow(wordText(r[1]));
      f.flags = r[2];
      labelText = wordQuoted(f.label) + ", " + f.flags;
    } else {
      return reject("field arguments");
    }
    // Ids unlike form indices, so that a line or a callback using anything
    // but the stored id shows.
    f.id = int32_t(1000 * effects.size() + current->fields.size());
    *reinterpret_cast<int32_t*>(hex(m[1])) = f.id;
    current->lines.push_back("*((int *)&id) = KLDataFieldAdd( &obj.df, \"" + f.type + "\", \"" + f.name + "\", " +
                             labelText + " );");
    current->fields.push_back(std::move(f));
  } else if (std::regex_match(line, m, help)) {
    Field* f = byId(std::stoi(m[1]));
    if (!f) return reject("help for an unknown field id");
    f->hasHelp = true;
    f->help = narrow(wordText(m[2]));
    current->lines.push_back("KLDataFieldHelpbyId( &obj.df, " + f->name + ", " + wordQuoted(f->help) + " );");
  } else if (std::regex_match(line, m, item)) {
    Field* f = byId(std::stoi(m[1]));
    if (!f) return reject("item for an unknown field id");
    if (f->type != "Selector") return reject("item for a field that is no selector");
    f->items.emplace_back(narrow(wordText(m[2])), int32_t(hex(m[3])));
    current->lines.push_back("DataFieldSelItemAddById( &obj.df, " + f->name + ", " + wordQuoted(f->items.back().first) +
                             ", 0x" + m[3].str() + " );");
  } else if (std::regex_match(line, m, group)) {
    Field* g = byId(std::stoi(m[1]));
    Field* member = byId(std::stoi(m[2]));
    if (!g || !member) return reject("group item for an unknown field id");
    if (g->type != "Vgroup") return reject("group item for a field that is no group");
    g->members.push_back(member->name);
    current->lines.push_back("DataFieldGroupItemAddById( &obj.df, " + g->name + ", " + member->name + " );");
  } else if (line == "EffectAdd( obj );") {
    if (current->sign.empty()) return reject("no Sign");
    current->added = true;
    current->lines.push_back(line);
  } else {
    return reject("unknown line");
  }
  return 1;
}

const Effect& Host::effect(std::string_view sign) const
{
  for (const Effect& e : effects)
    if (e.sign == sign) return e;
  ADD_FAILURE() << "no effect " << sign;
  static const Effect none;
  return none;
}

Clip Host::init(const Effect& effect, int* result)
{
  Clip clip;
  clip.user->remove = effect.deleteUserData;
  clip.user->services = &services;
  KLInstance inst;
  prepare(inst, &services, KL_CALL_CLIP);
  inst.CallContext.Clip = &clip;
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

namespace {

int run(Host& host, const Effect& effect, const Clip& clip, const uint32_t* in, uint32_t* out, int w, int h, double t,
        int depth, std::string* error)
{
  KLInstance inst;
  prepare(inst, &host.services, KL_CALL_VIDEO_RENDER);
  inst.CallContext.Clip = const_cast<Clip*>(&clip);
  inst.Width = w;
  inst.Height = h;
  inst.Depth = depth;
  inst.ClipTime = t;
  inst.InputA = const_cast<uint32_t*>(in);
  inst.Output = out;
  const int result = effect.render(&inst);
  if (error && inst.CallContext.ErrorText) *error = inst.CallContext.ErrorText;
  release(inst);
  return result;
}

} // namespace

RenderResult render(Host& host, const Effect& effect, const Clip& clip, const std::vector<uint32_t>& in, int w, int h,
                    double t, int depth)
{
  RenderResult r;
  r.out.assign(size_t(w) * size_t(h) * (depth == 64 ? 2 : 1), kSentinel);
  r.result = run(host, effect, clip, in.data(), r.out.data(), w, h, t, depth, &r.error);
  return r;
}

int renderInPlace(Host& host, const Effect& effect, const Clip& clip, std::vector<uint32_t>& frame, int w, int h,
                  double t)
{
  return run(host, effect, clip, frame.data(), frame.data(), w, h, t, 32, nullptr);
}

} // namespace fake
