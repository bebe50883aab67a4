#pragma once
// The real devices behind the video and audio input categories: V4L2 video
// capture devices and ALSA capture devices, listed beside the simulated ones
// and bound into capture filters with the interfaces the capture code asks
// for (crossbar over the V4L2 inputs, analog decoder, picture and camera
// controls, stream configuration, video control, dropped frames; the ALSA
// card's capture mixer elements as input pins with the audio input mixer).
//
// The back ends reach their drivers through seams; a test puts a scripted
// driver or sound card there through these calls (null: the system's own).
#include <memory>

namespace kl::v4l2 {
class Ops;
}
namespace kl::alsa {
class Ops;
}

namespace fg {

void SetV4l2Ops(std::shared_ptr<kl::v4l2::Ops> ops);
void SetAlsaOps(std::shared_ptr<kl::alsa::Ops> ops);

} // namespace fg
