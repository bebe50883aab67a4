// The declaration of kpx.io-stills: one input format, then one output format
// per writable format of the still-image layer.
#include "stills.h"

#include <cstdio>

namespace klstills {

std::vector<klstill::FormatInfo> Formats()
{
  std::vector<klstill::FormatInfo> formats;
  for (int i = 0; i < klstill::formatCount(); ++i) {
    klstill::FormatInfo info;
    // Unreadable entries are skipped, so a position in this vector may differ from the layer's
    // index; DeclareOutputs uses f.index instead.
    if (klstill::formatInformation(i, &info) == klstill::Ok) formats.push_back(std::move(info));
  }
  return formats;
}

std::string ReadableExts(const std::vector<klstill::FormatInfo>& formats)
{
  std::string list;
  for (const klstill::FormatInfo& f : formats) {
    if (!(f.status & klstill::Readable)) continue;
    for (const std::string& e : f.exts) {
      // Documents and packages: the layer may open them, but they are no
      // media.
      if (e == "pdf" || e == "rpm") continue;
      if (!list.empty()) list += ',';
      list += e;
    }
  }
  return list;
}

void DeclareInput(KLInstance* inst, const std::vector<klstill::FormatInfo>& formats)
{
  // Kept in a named local because d is given the raw pointer, which must stay valid until
  // DeclareInputFormat returns.
  const std::string exts = ReadableExts(formats);
  klio::InputFormatDecl d{"Input formats/Static image", "KL_GFL Universal Loader", 1, 0x401, exts.c_str()};
  d.probe = Probe;
  d.videoOpen = VideoOpen;
  d.videoGetFrame = VideoGetFrame;
  d.videoClose = VideoClose;
  klio::DeclareInputFormat(inst, d);
}

void DeclareOutputs(KLInstance* inst, const std::vector<klstill::FormatInfo>& formats)
{
  for (const klstill::FormatInfo& f : formats) {
    // The check for an empty list also guards f.exts.front() below.
    if (!(f.status & klstill::Writable) || f.exts.empty()) continue;
    // "/" separates the levels of the menu path.
    std::string description = f.description;
    for (char& c : description)
      if (c == '/') c = '|';
    // The prefix is joined after the replacement so that its own slash survives: "A/B" becomes
    // "Output formats/A|B".
    const std::string name = "Output formats/" + description;
    // The fixed text, an int of up to 11 characters and the terminating null need 28 bytes besides
    // the name, so 32 are enough.
    std::string sign(f.name.size() + 32, '\0');
    // VideoSaveFrame reads the index back from the front of this text with strtol in base 10, so
    // the number must stay first; index 7 is written as "007".
    sign.resize(size_t(std::snprintf(sign.data(), sign.size(), "%.3d KL_GFL [%s] Saver", f.index, f.name.c_str())));
    klio::OutputFormatDecl d{name.c_str(), sign.c_str(), 1, f.exts.front().c_str()};
    d.videoSaveFrame = VideoSaveFrame;
    klio::DeclareOutputFormat(inst, d);
  }
}

int Declare(KLInstance* inst)
{
  const std::vector<klstill::FormatInfo> formats = Formats();
  DeclareInput(inst, formats);
  DeclareOutputs(inst, formats);
  return 1;
}

} // namespace klstills
