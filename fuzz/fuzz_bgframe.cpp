// Frame files of the background render: the reader must never write outside
// the frame or report a frame it did not fill, and whatever it decodes
// must survive our own encoding unchanged.
#include "render/klbackground.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < klbg::kHeaderBytes) {
    uint8_t px[4];
    klbg::Decode(data, size, 1, 1, px);
    return 0;
  }
  const int32_t w = data[12] | data[13] << 8, h = data[14] | data[15] << 8;
  const size_t pixels = size_t(w) * size_t(h);
  if (pixels > (size_t(1) << 20)) return 0;
  // Exactly the frame: ASan catches a write past it.
  std::vector<uint8_t> out(pixels * 4);
  if (klbg::Decode(data, size, w, h, out.data()) != klbg::Read::Ok) return 0;

  std::vector<uint8_t> file(klbg::kHeaderBytes + klbg::EncodedMax(pixels));
  klbg::WriteHeader(file.data(), 0, 0, uint16_t(w), uint16_t(h));
  file.resize(klbg::kHeaderBytes + klbg::Encode(out.data(), pixels, file.data() + klbg::kHeaderBytes));
  std::vector<uint8_t> again(pixels * 4);
  if (klbg::Decode(file.data(), file.size(), w, h, again.data()) != klbg::Read::Ok || again != out) std::abort();
  return 0;
}
