#pragma once
// The capture tool over the fake host: its windows, and a fixture that gives
// every test a runtime folder of its own (the indicator lock lives there) and
// no settings file.
#include "kvdsdvgrabdlg.h"
#include "toolfixture.h"

#include <QPointer>

#include <cstdio>

namespace dvtest {

// The capture windows that exist now.
inline std::vector<KVDSDvGrabDlg*> windows() { return toolWindows<KVDSDvGrabDlg>(); }

inline constexpr char kCaptureSettingsFile[] = "kv_capture.ini";

class Fixture : public ToolFixture<KVDSDvGrabDlg, kCaptureSettingsFile> {
protected:
  static QStringList settingsLines() { return allSettingsLines(); }
};

} // namespace dvtest
