// AV/C frames and DV pieces from outside: the simulated camcorder's tape
// subunit answers any command frame with a frame of the same length (or
// none for a length no device takes), the subunit list and the plug's
// stream format parse or fail cleanly, quadlet packing gives the bytes back, and the DV frame assembler
// puts out only whole frames of either system.
//
// Input: a first byte 0 for one AV/C frame (the rest), 1 for pieces, each
// a two-byte length (low byte first), a byte of lost packets and its bytes.
#include "kl1394bus.h"

#include <cstdlib>

using namespace fg;
using namespace fg::ieee1394;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1 || size > (1u << 19)) return 0;
  static SimulatedCamcorder cam;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  if (data[0] == 0) {
    const std::vector<uint8_t> frame(p, p + n);
    const std::vector<uint8_t> answer = cam.handleAvc(frame);
    const bool taken = n >= size_t(kMinAvcFrameBytes) && n <= 512;
    if (taken != !answer.empty() || (taken && answer.size() != n)) std::abort();
    Subunits units;
    ParseSubunitInfo(frame, &units);
    ParseSubunitInfo(answer, &units);
    IsTransportStreamFormat(frame);
    IsTransportStreamFormat(answer);
    if (UnpackAvc(PackAvc(p, n), n) != frame) std::abort();
    cam.clearRequests();
    return 0;
  }
  DvFrameAssembler a;
  long frames = 0;
  a.onFrame = [&](std::vector<uint8_t>&& f) {
    if (f.size() != 144000 && f.size() != 120000) std::abort();
    ++frames;
  };
  size_t at = 0;
  while (at + 3 <= n) {
    const size_t len = p[at] | size_t(p[at + 1]) << 8;
    const unsigned lost = p[at + 2];
    at += 3;
    const size_t take = std::min(len, n - at);
    a.feed(p + at, take, lost);
    at += take;
  }
  if (a.delivered() != frames) std::abort();
  return 0;
}
