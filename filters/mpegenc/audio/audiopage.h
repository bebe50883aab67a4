#pragma once
// What the audio encoder's property page shows and edits, without a window:
// the filter's settings record (a copy, written back by Apply), the three
// frequency boxes, the texts, the bit-rate list of the copy's layer and the
// rule that enables each control.
#include "kltonepress.h"

#include <functional>
#include <string>
#include <vector>

namespace klmpenc {

class AudioPageModel {
public:
  // The page's controls, by their numbers.
  enum Control : int {
    kIcon = 1066, kVersion = 1000, kMaker = 1064, kInfo = 1031,
    kModeGroup = 1063, kStereo = 1008, kJointStereo = 1009, kDualChannel = 1010, kMono = 1011,
    kTypeGroup = 1062, kLayer1 = 1012, kLayer2 = 1013, kPcm = 1015,
    kProtectionGroup = 1061, kCrc = 1021,
    kRateGroup = 1047, kRate = 1014, kKbps = 1019,
    kFrequencyGroup = 1065, k32000 = 1022, k44100 = 1024, k48000 = 1025,
  };

  ~AudioPageModel() { disconnect(); }

  // Takes the filter's settings and parameter interfaces (E_NOINTERFACE
  // without them) and reads its settings.
  HRESULT connect(fg::Unknown* filter);
  // Reads everything again: settings, input, state, page control, boxes.
  void activate();
  // The copy with SetSettings, then parameter 1 from the three boxes;
  // results are not looked at.
  HRESULT apply();
  // E_UNEXPECTED when nothing was connected.
  HRESULT disconnect();

  bool enabled(int control) const;
  std::string versionText() const;
  std::string infoText() const;
  // The layer's 14 rates, kbit/s as text; the item is the index less one.
  std::vector<std::string> rates() const;
  int rateItem() const;
  int32_t mode() const;
  int32_t layer() const;
  bool crc() const;
  bool frequency(int bit) const { return m_frequencies & (1 << bit); }

  void setMode(int32_t mode);
  // Keeps the index: the list shows the new layer's rates.
  void setLayer(int32_t layer);
  void setRateItem(int item);
  void setCrc(bool on);
  void setFrequency(int bit, bool on);

  bool dirty() const { return m_dirty; }
  // Called whenever an edit makes the page dirty.
  std::function<void()> onDirty;

private:
  void changed();
  IMpegAudioEncoderSettings* m_settings = nullptr; // counted
  IMpegAudioEncoderParams* m_params = nullptr;     // counted
  fg::Filter* m_filter = nullptr;                  // counted
  uint8_t m_copy[kAudioSettingsSize] = {};
  int32_t m_frequencies = 0;
  int32_t m_pageControl = 0;
  bool m_inputConnected = false, m_editable = false;
  int m_rate = 0, m_bits = 0, m_channels = 0; // 0: format unknown
  bool m_dirty = false;
};

} // namespace klmpenc
