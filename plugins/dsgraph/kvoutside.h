#pragma once
// The outside filters the file source and sink nodes use when they are
// there (multi-file readers and writers of other firms, the maker's
// scene-split writer): their class ids and the settings interfaces this
// library calls on them. A replacement filter offers these.
#include "klcom.h"

namespace kvoutside {

// "tressel.Ax", "KV MultiFile Reader"
inline constexpr fg::Guid CLSID_Tressel{0x2A38D126, 0xF81D, 0x4F43, {0xAD, 0xAE, 0x00, 0xFC, 0xA2, 0xC0, 0x9F, 0xDF}};
// "Ferrand FRX MultiFile Reader"
inline constexpr fg::Guid CLSID_FerrandFrxReader{
    0xFED6B240, 0xA0F2, 0x11D4, {0xAF, 0x12, 0x00, 0x00, 0x21, 0xFA, 0xD1, 0x9C}};
// "baleen.Dll", "KV DV SceneSplit MultiFile Writer"
inline constexpr fg::Guid CLSID_Baleen{0xB47CA1C5, 0x643A, 0x45C5, {0xAD, 0x9B, 0xD0, 0xDF, 0x29, 0xDD, 0xEF, 0x60}};
// "Ferrand FRX MultiFile Writer"
inline constexpr fg::Guid CLSID_FerrandFrxWriter{
    0x0EC57820, 0x930C, 0x11D4, {0xAF, 0x12, 0x00, 0x00, 0x21, 0xFA, 0xD1, 0x9C}};
// "Ferrand FRQ MultiFile Writer"
inline constexpr fg::Guid CLSID_FerrandFrqWriter{
    0x277DEC5B, 0x063E, 0x4432, {0xAC, 0x82, 0x88, 0x23, 0xA6, 0xC8, 0x5E, 0xF3}};

inline constexpr fg::Guid IID_SceneSplitSettings{
    0x6BEB2CB3, 0xC637, 0x4A8D, {0x8A, 0x1C, 0x4C, 0x3A, 0x63, 0xB2, 0x16, 0x97}};
inline constexpr fg::Guid IID_FrxWriterSettings{
    0xD7767000, 0x9E2C, 0x11D4, {0xAF, 0x13, 0x00, 0x00, 0x21, 0xFA, 0xD1, 0x9C}};
inline constexpr fg::Guid IID_FrqWriterSettings{
    0x7A7FCE8B, 0xCE09, 0x498C, {0x8C, 0x21, 0x0E, 0x1A, 0x5F, 0xAA, 0x62, 0x60}};

// The scene-split writer's settings: the second method sets a parameter
// (32: scene split 35 on, 34 off; 48: the split size; 80: 1 to record).
class ISceneSplitSettings : public virtual fg::Unknown {
public:
  virtual fg::HRESULT GetParameter(long id, long* value) = 0;
  virtual fg::HRESULT SetParameter(long id, long value) = 0;
};

// The multi-file writers' settings: the first method takes the split size.
class ISplitSizeSettings : public virtual fg::Unknown {
public:
  virtual fg::HRESULT SetSplitSize(long size) = 0;
};

} // namespace kvoutside
