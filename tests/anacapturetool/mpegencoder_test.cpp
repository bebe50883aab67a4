// The maker's MPEG encoder chosen in the window, through a stand-in of the
// test that takes its name: the audio compressor combo is disabled, the
// format checks run against the stand-in's settings, and its own
// configuration dialog is shown over the window; another compressor enables
// the audio combo again.
#include "toolfixture.h"

#include "kvmpegencoder.h"

#include "klfilterbase.h"
#include "klregistry.h"
#include "klvfwdialogs.h"

#include <cstring>

using namespace anatest;
using namespace fg;

namespace {

std::vector<uintptr_t> g_configOwners;

class Settings : public klmpenc::IMpegVideoEncoderSettings {
public:
  explicit Settings(Filter* owner) : m_owner(owner) {}
  HRESULT QueryInterface(const Guid& iid, void** out) override { return m_owner->QueryInterface(iid, out); }
  uint32_t AddRef() override { return m_owner->AddRef(); }
  uint32_t Release() override { return m_owner->Release(); }
  HRESULT GetMpegType(int32_t*) override { return S_OK; }
  HRESULT SetMpegType(int32_t) override { return S_OK; }
  HRESULT GetPalMode(int32_t*) override { return S_OK; }
  HRESULT SetPalMode(int32_t) override { return S_OK; }
  HRESULT GetPerformance(uint32_t*, uint32_t*, uint32_t*) override { return S_OK; }
  HRESULT SetPerformance(uint32_t, uint32_t, uint32_t) override { return S_OK; }
  HRESULT GetBitrate(uint32_t*) override { return S_OK; }
  HRESULT SetBitrate(uint32_t) override { return S_OK; }
  HRESULT GetBitrateLimits(int32_t, uint32_t*, uint32_t*, uint32_t*) override { return S_OK; }
  // SVCD (3) for PAL (1): the board's CIF pictures do not fit.
  HRESULT GetSettings(uint8_t* record) override
  {
    std::memset(record, 0, kv::kMpegVideoSettingsBytes);
    const int32_t type = 3, standard = 1;
    std::memcpy(record, &type, 4);
    std::memcpy(record + 392, &standard, 4);
    return S_OK;
  }
  HRESULT SetSettings(const uint8_t*) override { return S_OK; }
  HRESULT GetDefaultSettings(int32_t, int32_t, uint8_t*) override { return S_OK; }
  HRESULT ResetSettings(int32_t, int32_t) override { return S_OK; }

private:
  Filter* m_owner;
};

// A filter without pins with the encoder's video settings and a
// configuration dialog of its own.
class StandIn : public Filter, public IAMVfwCompressDialogs {
public:
  StandIn() : m_settings(this) {}
  int GetPinCount() override { return 0; }
  Pin* GetPin(int) override { return nullptr; }
  HRESULT ShowDialog(int dialog, uintptr_t owner) override
  {
    if (dialog == VfwCompressDialog_Config) g_configOwners.push_back(owner);
    return S_OK;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    if (iid == kv::IID_IMpegVideoEncoderSettings) return static_cast<klmpenc::IMpegVideoEncoderSettings*>(&m_settings);
    if (iid == IID_IAMVfwCompressDialogs) return static_cast<IAMVfwCompressDialogs*>(this);
    return Filter::GetInterface(iid);
  }

private:
  Settings m_settings;
};

const Guid kStandIn{0x4b56ab01u, 0x1c2d, 0x4e3f, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf9}};

} // namespace

TEST_F(Fixture, TheMpegEncoderDisablesAudioCompressionAndChecksTheFormat)
{
  g_configOwners.clear();
  RegisterClass(kStandIn, [] { return std::make_shared<StandIn>(); });
  void* p = nullptr;
  ASSERT_EQ(CreateInstance(CLSID_FilterMapper2, IID_IFilterMapper2, &p), S_OK);
  auto* mapper = static_cast<IFilterMapper2*>(p);
  const std::string instance = "standin-mpeg" + tavRunTag();
  ASSERT_EQ(mapper->RegisterFilter(kStandIn, "Korvessa MPEG Encoder", nullptr, nullptr, &instance, RegFilter2{}),
            S_OK);
  mapper->Release();

  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  choose(w, "pAudioDeviceCombo", 1);
  const int mpeg = indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Encoder"));
  ASSERT_GT(mpeg, 0) << items(combo(w, "pVideoCompressionCombo")).join(',').toStdString();
  choose(w, "pVideoCompressionCombo", mpeg);
  EXPECT_TRUE(w->mpegEncoderChosen());
  EXPECT_FALSE(combo(w, "pAudioCompressionCombo")->isEnabled());
  EXPECT_TRUE(asker.texts().contains(QStringLiteral(
      "Capture format doesn't match! Must be 480x576 for PAL SVCD!\nChange capture format or choose other MPEG "
      "output format!")))
      << asker.texts().join('|').toStdString();
  for (const dvtest::Box& b : asker.boxes) EXPECT_EQ(b.kind, KVToolAsker::Warning);
  // Its own configuration dialog, over the capture window.
  EXPECT_EQ(g_configOwners, std::vector<uintptr_t>{uintptr_t(w->winId())});

  // Another compressor: the audio combo comes back.
  choose(w, "pVideoCompressionCombo", indexOf(w, "pVideoCompressionCombo", QStringLiteral("FFV1 Lossless Video")));
  EXPECT_FALSE(w->mpegEncoderChosen());
  EXPECT_TRUE(combo(w, "pAudioCompressionCombo")->isEnabled());
  delete w;
  settle();
  UnregisterClass(kStandIn);
}
