// The audio page's values and rules.
#include "audiopage.h"

#include "encresource.h"
#include "klmpegsettings.h"

#include <cstdio>
#include <cstring>

namespace klmpenc {

namespace ms = klmpegset;

// Keeps an edited copy of the filter's settings between the encoder and its property page. connect
// takes the interfaces and fills the copy; activate reads the filter again and works out whether
// editing is open. The setters change only the copy or the frequency bits and then raise the dirty
// flag, and nothing reaches the filter until apply sends both back.
HRESULT AudioPageModel::connect(fg::Unknown* filter)
{
  disconnect();
  if (!filter) return fg::E_POINTER;
  void* s = nullptr;
  void* p = nullptr;
  if (fg::failed(filter->QueryInterface(IID_IMpegAudioEncoderSettings, &s))) return fg::E_NOINTERFACE;
  if (fg::failed(filter->QueryInterface(IID_IMpegAudioEncoderParams, &p))) {
    // Neither member is set yet, so disconnect could not release this reference later.
    static_cast<IMpegAudioEncoderSettings*>(s)->Release();
    return fg::E_NOINTERFACE;
  }
  m_settings = static_cast<IMpegAudioEncoderSettings*>(s);
  m_params = static_cast<IMpegAudioEncoderParams*>(p);
  void* f = nullptr;
  if (fg::succeeded(filter->QueryInterface(fg::IID_IBaseFilter, &f))) m_filter = static_cast<fg::Filter*>(f);
  m_settings->GetSettings(m_copy);
  return fg::S_OK;
}

HRESULT AudioPageModel::disconnect()
{
  // connect sets m_settings and m_params together or not at all, so a null m_settings means there
  // is nothing to release.
  if (!m_settings) return fg::E_UNEXPECTED;
  m_settings->Release();
  m_settings = nullptr;
  if (m_params) m_params->Release();
  m_params = nullptr;
  if (m_filter) m_filter->Release();
  m_filter = nullptr;
  return fg::S_OK;
}

void AudioPageModel::activate()
{
  m_inputConnected = false;
  m_rate = m_bits = m_channels = 0;
  fg::FilterState state = fg::FilterState::Stopped;
  if (m_filter) {
    for (int i = 0; i < m_filter->GetPinCount(); ++i) {
      fg::Pin* pin = m_filter->GetPin(i);
      if (!pin || pin->QueryDirection() != fg::PinDirection::Input || !pin->ConnectedTo()) continue;
      // Set before the format is read: an input that is not PCM audio counts as connected but
      // leaves m_channels at 0, which empties infoText.
      m_inputConnected = true;
      fg::MediaType mt;
      fg::WaveFormatEx wf;
      if (pin->ConnectionMediaType(&mt) == fg::S_OK && mt.majortype == fg::MEDIATYPE_Audio &&
          mt.subtype == fg::MEDIASUBTYPE_PCM && mt.formattype == fg::FORMAT_WaveFormatEx && mt.getFormat(&wf)) {
        m_rate = int(wf.nSamplesPerSec);
        m_bits = wf.wBitsPerSample;
        m_channels = wf.nChannels;
      }
    }
    m_filter->GetState(1000, &state);
  }
  m_editable = m_inputConnected && state == fg::FilterState::Stopped;
  if (m_settings) m_settings->GetSettings(m_copy);
  if (m_params) {
    m_params->GetParam(kAudioParamPageControl, &m_pageControl);
    m_params->GetParam(kAudioParamFrequencies, &m_frequencies);
  }
}

HRESULT AudioPageModel::apply()
{
  if (!m_settings || !m_params) return fg::E_UNEXPECTED;
  m_settings->SetSettings(m_copy);
  m_params->SetParam(kAudioParamFrequencies, m_frequencies & 7);
  m_dirty = false;
  return fg::S_OK;
}

bool AudioPageModel::enabled(int control) const
{
  // Page control 1 opens every control and 2 closes every one; other values leave it to the rules
  // below.
  if (m_pageControl == 1) return true;
  if (m_pageControl == 2) return false;
  switch (control) {
  case kStereo:
  case kJointStereo:
  // With 2 channels these three can open and Mono closes; with 0, the unknown format, all four are
  // closed.
  case kDualChannel: return m_editable && m_channels > 1;
  case kMono: return m_editable && m_channels == 1;
  case kModeGroup:
  case kTypeGroup:
  case kLayer1:
  case kLayer2:
  case kPcm:
  case kProtectionGroup:
  case kCrc:
  case kRateGroup:
  case kRate:
  case kKbps: return m_editable;
  case kFrequencyGroup:
  case k32000:
  case k44100:
  // Open only while no input is connected, whatever the filter's state.
  case k48000: return !m_inputConnected;
  default: return true;
  }
}

std::string AudioPageModel::versionText() const
{
  uint32_t high = 0, low = 0;
  if (!GetModuleVersion(&high, &low)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "Version %d.%02d.%02d.%02d", int(high >> 16), int(high & 0xFFFF), int(low >> 16),
                int(low & 0xFFFF));
  return text;
}

std::string AudioPageModel::infoText() const
{
  if (!m_channels) return {};
  char text[128];
  std::snprintf(text, sizeof text, "Input info\nFrequency. %dHz\nBits per Sample: %d\nChannels: %d", m_rate, m_bits,
                m_channels);
  return text;
}

std::vector<std::string> AudioPageModel::rates() const
{
  std::vector<std::string> out;
  // Starts at 1 so that item 0 stands for index 1. Any layer other than 1 gets the Layer 2 rates.
  for (int i = 1; i <= 14; ++i) out.push_back(std::to_string(AudioLayerKbps(layer() == 1 ? 1 : 2, i)));
  return out;
}

int AudioPageModel::rateItem() const { return ms::GetInt(m_copy, kAudioBitRateIndex) - 1; }
int32_t AudioPageModel::mode() const { return ms::GetInt(m_copy, kAudioMode); }
int32_t AudioPageModel::layer() const { return ms::GetInt(m_copy, kAudioLayer); }
bool AudioPageModel::crc() const { return ms::GetInt(m_copy, kAudioCrc) != 0; }

void AudioPageModel::changed()
{
  m_dirty = true;
  if (onDirty) onDirty();
}

void AudioPageModel::setMode(int32_t mode)
{
  ms::SetInt(m_copy, kAudioMode, mode);
  changed();
}

void AudioPageModel::setLayer(int32_t layer)
{
  ms::SetInt(m_copy, kAudioLayer, layer);
  changed();
}

void AudioPageModel::setRateItem(int item)
{
  // Items 0 to 13 become indices 1 to 14; anything else is dropped without making the page dirty.
  if (item < 0 || item > 13) return;
  ms::SetInt(m_copy, kAudioBitRateIndex, item + 1);
  changed();
}

void AudioPageModel::setCrc(bool on)
{
  ms::SetInt(m_copy, kAudioCrc, on ? 1 : 0);
  changed();
}

void AudioPageModel::setFrequency(int bit, bool on)
{
  // Bit 1 switched on turns 1 into 3, and switched off turns 3 back into 1.
  if (on) m_frequencies |= 1 << bit;
  else m_frequencies &= ~(1 << bit);
  changed();
}

} // namespace klmpenc
