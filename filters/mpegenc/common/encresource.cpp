// The resource lookup, the printers, the settings file and the version.
#include "encresource.h"

#include "klcom.h"

#include <QSettings>
#include <QString>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace klmpenc {

namespace {

// The text is cut at 1023 characters, so a long library message is shortened and does not overrun
// the buffer. A null format gives an empty string.
std::string formatted(const char* format, va_list args)
{
  char text[1024];
  if (!format) return {};
  std::vsnprintf(text, sizeof text, format, args);
  return text;
}

// Formats into 256 characters, as the libraries expect of it.
void errPrintf(const char* format, ...)
{
  // A null format is replaced by an empty one, because vsnprintf must not be given null.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format ? format : "", args);
  va_end(args);
  fg::Trace(text);
}

// The number comes before the format here, unlike in the other printers, so the caller has to use
// exactly this signature. A value of 40 with the text "done" is traced as "done 40".
void prgPrintf(int value, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  std::string line = formatted(format, args);
  va_end(args);
  fg::Trace(line + " " + std::to_string(value));
}

void msgPrintf(const char* format, ...)
{
  va_list args;
  va_start(args, format);
  const std::string line = formatted(format, args);
  va_end(args);
  fg::Trace(line);
}

} // namespace

// The functions are returned as untyped pointers, and the caller must cast each one back to its
// own signature before calling it. A null name is looked up as an empty one and ends in the null
// return.
void* GetEncoderResource(const char* name)
{
  const std::string n = name ? name : "";
  fg::Trace(n);
  if (n == "malloc") return reinterpret_cast<void*>(&std::malloc);
  if (n == "free") return reinterpret_cast<void*>(&std::free);
  if (n == "err_printf") return reinterpret_cast<void*>(&errPrintf);
  if (n == "prg_printf") return reinterpret_cast<void*>(&prgPrintf);
  if (n == "wrn_printf" || n == "inf_printf") return reinterpret_cast<void*>(&msgPrintf);
  fg::Trace("NotInitialized: " + n);
  return nullptr;
}

void BufferErrorPrinter(const char* text) { fg::Trace(std::string("Err:") + (text ? text : "")); }

std::string SettingsFilePath()
{
  std::string base;
  // A relative XDG_CONFIG_HOME is passed over and HOME is tried instead. With neither usable the
  // path is empty, which ReadRegistryDword answers with the fallback.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
  else return {};
  return base + "/Korvessa/DirectShow.ini";
}

uint32_t ReadRegistryDword(const std::string& keyPath, const std::string& valueName, uint32_t fallback)
{
  const std::string path = SettingsFilePath();
  if (path.empty() || valueName.empty()) return fallback;
  std::string group = keyPath;
  // Both kinds of slash separate key parts. A key that ends in a slash leaves an empty group, and
  // so gives the fallback.
  if (const auto cut = group.find_last_of("\\/"); cut != std::string::npos) group.erase(0, cut + 1);
  if (group.empty()) return fallback;
  QSettings file(QString::fromStdString(path), QSettings::IniFormat);
  const QVariant v = file.value(QString::fromStdString(group + "/" + valueName));
  if (!v.isValid()) return fallback;
  bool ok = false;
  // Base 0 takes the base from the prefix: "0x10" reads as 16 and "010" as 8. The number is parsed
  // in 64 bits so that one above 32 bits is refused and not wrapped.
  const qulonglong n = v.toString().trimmed().toULongLong(&ok, 0);
  return ok && n <= 0xFFFFFFFFull ? uint32_t(n) : fallback;
}

bool GetModuleVersion(uint32_t* high, uint32_t* low)
{
  // With either pointer null nothing is written. Parts 1, 2, 3, 4 would give 0x00010002 and
  // 0x00030004.
  if (!high || !low) return false;
  *high = uint32_t(KLMPENC_VERSION_1) << 16 | uint32_t(KLMPENC_VERSION_2);
  *low = uint32_t(KLMPENC_VERSION_3) << 16 | uint32_t(KLMPENC_VERSION_4);
  return true;
}

} // namespace klmpenc
