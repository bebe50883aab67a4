#pragma once
// An output format's options in the program's format settings dialog,
// offscreen: the fixture opens it on a preset of the format and finds its
// controls and values by field name.
#include "iofixture.h"

#include "core/kloutputpreset.h"
#include "host/klwidgetfacade.h"
#include "shell/klprefs.h"
#include "widgets/klparams_gui.h"
#include "widgets/klvaluectrls_gui.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>

#include <gtest/gtest.h>

#include <cstring>

namespace iot {

// The form's field of that name; -1, and a failure, when there is none.
inline int field(const KLOutputFormatEntry* f, const char* name)
{
  for (uint32_t i = 0; i < f->form.fieldCount; ++i)
    if (std::strcmp(KLDataFieldName(&f->form, int(i)), name) == 0) return int(i);
  ADD_FAILURE() << "no field " << name;
  return -1;
}

// Picks the selector's item showing `text`, as a click on it would.
inline void choose(KVParamCtrl_Selector* s, const QString& text)
{
  for (QAction* a : s->menu->actions())
    if (a->text() == text) {
      a->trigger();
      return;
    }
  ADD_FAILURE() << "no item " << text.toStdString();
}

class FormatWindow : public HostTest {
protected:
  explicit FormatWindow(const char* sign) : sign_(sign) {}
  void SetUp() override
  {
    HostTest::SetUp();
    KLPrefsDefaults();
    KVParamCtrlInstallFacade();
    fmt = outputFormat(sign_);
    ASSERT_TRUE(fmt);
    preset = KLOutputPresetNew("format-window");
    ASSERT_EQ(KLOutputPresetSetFormat(preset, fmt), 1);
  }
  void TearDown() override
  {
    delete dialog.data();
    KLOutputPresetFree(preset);
    KLWidgetFacadeInstall(nullptr);
    HostTest::TearDown();
  }
  KLParamDlg3_DB* open()
  {
    dialog = new KLParamDlg3_DB(nullptr, preset, &fmt->form, preset->options, fmt);
    dialog->show();
    QApplication::processEvents();
    return dialog;
  }
  KVParamCtrl* control(const char* name) { return dialog->dataBlock->findControl(preset->options, field(fmt, name), 0); }
  KVParamCtrl_Selector* selector(const char* name) { return static_cast<KVParamCtrl_Selector*>(control(name)); }
  int32_t opt(const char* name) { return KLDataGetInt(&fmt->form, preset->options, field(fmt, name), 0); }

  KLOutputFormatEntry* fmt = nullptr;
  KLOutputPreset* preset = nullptr;
  QPointer<KLParamDlg3_DB> dialog;

private:
  const char* sign_;
};

} // namespace iot
