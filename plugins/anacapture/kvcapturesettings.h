#pragma once
// The analog capture tool's two settings files in the user's home folder:
// "kpx.vidgrab1.ini" keeps the capture window's device choices and
// "kpx.vidgrab2.ini" the setup dialog's choices. Both hold combo positions,
// written as fixed lines and read back tolerantly: a line that is missing or
// damaged leaves its value unknown and costs no other value. The values come
// back as stored; whether a position still lies within its list is the
// window's or the dialog's business.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kv {

inline constexpr char kDeviceSettingsFile[] = "kpx.vidgrab1.ini";
inline constexpr char kSetupSettingsFile[] = "kpx.vidgrab2.ini";

// Combo positions: 0 is "None selected", n the n-th device of the list.
template <typename T>
struct KVDeviceFields {
  T videoDevice{};
  T audioDevice{};
};
using KVDeviceSettings = KVDeviceFields<int>;
using KVDeviceSettingsRead = KVDeviceFields<std::optional<int>>;

// The video input is the crossbar route index and the audio input the mixer
// input index; the others are positions in their combos.
template <typename T>
struct KVSetupFields {
  T videoInput{};
  T videoStandard{};
  T framerate{};
  T colorspace{};
  T framesize{};
  T audioInput{};
  T audioFormat{};
};
using KVSetupSettings = KVSetupFields<int>;
using KVSetupSettingsRead = KVSetupFields<std::optional<int>>;

// The file in the given home folder (the host's answer); an empty answer
// falls back on the user's home folder.
QString analogSettingsPath(const QString& homeFolder, const char* fileName);

// The file's whole text.
QByteArray deviceSettingsText(const KVDeviceSettings& s);
QByteArray setupSettingsText(const KVSetupSettings& s);

// Any text: a value is known when a line "<key> = <number>" names it (blanks
// and letter case in the key do not matter, the number is a whole decimal
// number of the int range); the first such line of a key counts. Section
// and comment lines are not needed.
KVDeviceSettingsRead parseDeviceSettings(QByteArrayView text);
KVSetupSettingsRead parseSetupSettings(QByteArrayView text);

// Through the one safe writer: true only when the file now holds the text;
// on failure a file already there stays as it was.
bool writeDeviceSettings(const QString& path, const KVDeviceSettings& s);
bool writeSetupSettings(const QString& path, const KVSetupSettings& s);

// A file that cannot be read gives every value unknown.
KVDeviceSettingsRead readDeviceSettings(const QString& path);
KVSetupSettingsRead readSetupSettings(const QString& path);

} // namespace kv
