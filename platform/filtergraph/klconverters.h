#pragma once
// The converters the graph's routing puts between two filters whose types
// differ: "Color Space Converter" (CLSID_Colour) between the uncompressed
// picture layouts, over libswscale, and "Audio Converter"
// (CLSID_AudioConverter) between sample formats, rates and channel counts
// of PCM, over libswresample. Both are filters of the layer made by class
// id, and the filter mapper offers them (SystemFilterEntries).
//
// Picture layouts: RGB32 and RGB24 (blue, green, red; rows of whole 32-bit
// words; bottom row first for a positive biHeight, top row first for a
// negative one), YUY2 (also YUYV), YVYU and UYVY (packed 4:2:2, top row
// first), I420 (also IYUV) and YV12 (planar 4:2:0, Y then U then V, or V
// then U, top row first). Y'CbCr is BT.601 with limited range (16..235).
#include "klcom.h"
#include "klfilterbase.h"
#include "klregistry.h"

#include <vector>

namespace fg {

extern const Guid CLSID_Colour, CLSID_AudioConverter;
extern const Guid MEDIASUBTYPE_IYUV, MEDIASUBTYPE_YVYU, MEDIASUBTYPE_IEEE_FLOAT;

// A picture type of a layout above at a size: width even for the YUV
// layouts, height even for the planar ones; negative height: RGB rows top
// row first. What the converter's output offers.
MediaType PictureType(const Guid& subtype, int width, int height, int64_t frameDuration);
// The bytes of one picture of that type; 0 when the converter does not
// take it.
size_t PictureBytes(const MediaType& mt);
// Converts one picture between two types of the same size (`from` holding
// PictureBytes(from) bytes, `to` room for PictureBytes(to)); false when
// either type is not taken, the sizes differ or the buffers are short.
bool ConvertPicture(const MediaType& from, const uint8_t* src, size_t srcBytes, const MediaType& to, uint8_t* dst,
                    size_t dstBytes);

// An input pin of a filter with one output: it hands the stream's end,
// flushes and segments on to that output, and breaks the output's
// connection with its own, the output's type being made from the input's.
class PassOnInput : public BaseInputPin {
public:
  PassOnInput(Filter* f, std::string name, BaseOutputPin* out) : BaseInputPin(f, std::move(name)), m_out(out) {}
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(int64_t a, int64_t b, double r) override;

protected:
  void BreakConnect() override;
  BaseOutputPin* m_out;
};

// The layer's own filters as the filter mapper sees them: a colour and a
// sound converter in the default category, with the types of their pins.
std::vector<RegisteredFilter> SystemFilterEntries();
// Enters both converters into the layer's class table.
void addConverterClasses(const std::function<void(const Guid&, ClassMaker)>& add);

} // namespace fg
