#pragma once
// The named output profiles of the export dialog: the global preset list
// (KLOutputPresetFirst) kept in the settings tree under the consecutive
// sections "OutputPresets/Preset%d", each with its format's options in the
// subsection "FormatParams".

struct KLCfgNode;

// Frees the list and reads every consecutive section from "Preset0" on; a
// section missing one of its fifteen keys is skipped. The tree: the
// program's settings when null.
void KLOutputPresetsLoad(KLCfgNode** tree = nullptr);
// Deletes every stored profile section, then writes the list in order.
void KLOutputPresetsSave(KLCfgNode** tree = nullptr);
// Frees the whole list.
void KLOutputPresetsClear();
