/*
 * Supplies the audio encoder tests with a new filter, obtained through the module's entry function
 * and its class factory, and with PCM media types to connect it by. A failure on the way to the
 * filter gives an empty pointer, which callers have to check.
 */
#pragma once
// The MPEG audio encoder filter made through its module's class-object
// function.
#include "enctest.h"
#include "kltonepress.h"
#include "pictpress.h"

namespace enctest {

inline FilterPtr makeTonepress()
{
  static ModuleHandle module = LoadFilterModule("tonepress");
  FilterFileEntry entry = FilterModuleEntry(module);
  if (!entry) return nullptr;
  void* p = nullptr;
  if (failed(entry(&CLSID_MpegAudioEncoder, &IID_IClassFactory, &p))) return nullptr;
  auto* factory = static_cast<IClassFactory*>(p);
  void* f = nullptr;
  const HRESULT hr = factory->CreateInstance(nullptr, IID_IBaseFilter, &f);
  factory->Release();
  if (failed(hr)) return nullptr;
  auto* filter = static_cast<Filter*>(f);
  // The shared pointer is taken while the reference from CreateInstance is still held; releasing
  // first could destroy the filter.
  FilterPtr shared = SharedOf(filter);
  filter->Release();
  return shared;
}

inline MediaType pcmType(int rate, int channels, int bits)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  WaveFormatEx wf;
  wf.wFormatTag = 1;
  wf.nChannels = uint16_t(channels);
  wf.nSamplesPerSec = uint32_t(rate);
  wf.wBitsPerSample = uint16_t(bits);
  // 16-bit stereo gives 4 bytes a sample frame, which at 48000 Hz makes 192000 bytes a second
  // below.
  wf.nBlockAlign = uint16_t(channels * bits / 8);
  wf.nAvgBytesPerSec = uint32_t(rate) * wf.nBlockAlign;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  return mt;
}

} // namespace enctest
