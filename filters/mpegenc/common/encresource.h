#pragma once
// What the encoder libraries get from the filters, and the small helpers
// both encoder filter modules share: the resource lookup with its printers,
// the "Err:" printer of the bitstream buffer, the per-user settings file and
// the module version.
//
// Every text goes to the filter-graph layer's trace, formatted bounded;
// nothing is printed on standard output.
#include <cstdint>
#include <string>

namespace klmpenc {

// "malloc", "free", "err_printf", "prg_printf", "wrn_printf", "inf_printf";
// any other name traces "NotInitialized: <name>" and gives null. Every
// request traces the name first.
void* GetEncoderResource(const char* name);

// The error printer of the bitstream buffer: "Err:" and the text.
void BufferErrorPrinter(const char* text);

// The settings file of the encoder filters: "Korvessa/DirectShow.ini" in
// the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::string SettingsFilePath();
// A per-user value: the key path's last part (the video filter's key
// "Software\Korvessa\DirectShow\MPEGVideoEncoder" gives "MPEGVideoEncoder") names the group,
// the value name the key. The default when the file, the group or the key
// is missing or the value is no unsigned 32-bit number.
uint32_t ReadRegistryDword(const std::string& keyPath, const std::string& valueName, uint32_t fallback);

// The version compiled into the module, four 16-bit parts, most significant
// first: the first two in *high, the last two in *low.
bool GetModuleVersion(uint32_t* high, uint32_t* low);

} // namespace klmpenc
