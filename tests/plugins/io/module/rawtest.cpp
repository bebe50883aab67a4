// kpx.iotest: a small format module over the shared format side, for the
// tests. ".rawt" files: "RAWT", width, height, frame count, frame rate
// (int32 each), then the frames as stored pixels, bottom row first. The
// stored alpha is 0x12; a decoded picture gets alpha 255, so a frame that
// arrives in an export with alpha 0x12 was copied, not decoded.
// The saver writes the same layout and a trailer: the "Level" option and the
// PCM bytes it was given (int32 each). With "Mode" 1 it asks for no
// compressed frames. Files have no sound stream of their own, so that a clip
// made from one is a video clip.
#include "klio.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

int modeId = -1, levelId = -1;

struct Handle {
  FILE* f = nullptr;
  int32_t w = 0, h = 0, frames = 0, rate = 0;
  std::vector<uint8_t> frame;
  ~Handle()
  {
    if (f) std::fclose(f);
  }
};

Handle* openFile(KLInstance* inst, KLMedia* media)
{
  const std::string name = klio::MediaText(inst, media, 0, "fullfname");
  auto* h = new (std::nothrow) Handle;
  if (!h) return nullptr;
  char tag[4];
  h->f = name.empty() ? nullptr : std::fopen(name.c_str(), "rb");
  if (!h->f || std::fread(tag, 1, 4, h->f) != 4 || std::memcmp(tag, "RAWT", 4) != 0 ||
      std::fread(&h->w, 4, 1, h->f) != 1 || std::fread(&h->h, 4, 1, h->f) != 1 ||
      std::fread(&h->frames, 4, 1, h->f) != 1 || std::fread(&h->rate, 4, 1, h->f) != 1 || h->w <= 0 ||
      h->h <= 0 || h->w > 4096 || h->h > 4096 || h->rate <= 0) {
    delete h;
    return nullptr;
  }
  h->frame.resize(size_t(h->w) * h->h * 4);
  return h;
}

int Probe(KLInstance* inst, KLMedia* media)
{
  Handle* h = openFile(inst, media);
  if (!h) return 0;
  const double duration = double(h->frames) / h->rate;
  klio::ProbeWriteVideo(inst, media, {32, h->w, h->h, double(h->rate), duration});
  delete h;
  return 1;
}

void* Open(KLInstance* inst, KLMedia* media) { return openFile(inst, media); }

void Close(KLInstance*, void* handle) { delete static_cast<Handle*>(handle); }

KLPicture* GetFrame(KLInstance* inst, void* handle, double t)
{
  auto* h = static_cast<Handle*>(handle);
  if (!h) return nullptr;
  int64_t k = klio::FrameIndex(t, h->rate);
  if (k < 0) k = 0;
  if (k >= h->frames) k = h->frames - 1;
  if (std::fseek(h->f, long(20 + k * int64_t(h->frame.size())), SEEK_SET) != 0 ||
      std::fread(h->frame.data(), 1, h->frame.size(), h->f) != h->frame.size()) {
    inst->Services->KLSetLocalError(inst, "Frame load error");
    return nullptr;
  }
  if (klio::HandOver(inst, "RAWT", h->w, h->h, h->frame.data())) return nullptr;
  KLPicture* pic = inst->Services->KLPicNew(h->w, h->h);
  if (!pic) return nullptr;
  std::memcpy(pic->Pixels32, h->frame.data(), h->frame.size());
  for (size_t i = 3; i < h->frame.size(); i += 4) pic->Pixels32[i] = 255;
  return pic;
}

KLSound* GetSegment(KLInstance* inst, void* handle, double t0, double t1)
{
  if (!handle) return nullptr;
  return klio::DeliverSound(inst, t0, t1, nullptr, 0, 32000, 2, 16);
}

int Init(KLInstance* inst)
{
  inst->Services->KLParamSetLong(inst, modeId, 0, 0);
  inst->Services->KLParamSetLong(inst, levelId, 0, 50);
  return 1;
}

class Writer : public klio::FrameWriter {
public:
  Writer(int32_t w, int32_t h, int32_t rate, int32_t level) : w_(w), h_(h), rate_(rate), level_(level) {}
  bool open(const std::string& path) override
  {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) return false;
    const int32_t head[4] = {w_, h_, 0, rate_};
    std::fwrite("RAWT", 1, 4, f_);
    std::fwrite(head, 4, 4, f_);
    return true;
  }
  void picture(KLPicture* pic) override { std::fwrite(pic->Pixels32, 4, size_t(w_) * h_, f_); }
  void compressed(const void* frame) override { std::fwrite(frame, 4, size_t(w_) * h_, f_); }
  void sound(const void*, int32_t bytes) override { pcm_ += bytes; }
  void endFrame() override { ++frames_; }
  void close() override
  {
    std::fwrite(&level_, 4, 1, f_);
    std::fwrite(&pcm_, 4, 1, f_);
    std::fseek(f_, 12, SEEK_SET);
    std::fwrite(&frames_, 4, 1, f_);
    std::fclose(f_);
  }

private:
  FILE* f_ = nullptr;
  int32_t w_, h_, rate_, level_, frames_ = 0, pcm_ = 0;
};

void Save(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job)
{
  klio::SaverSettings s;
  if (!klio::ReadSaverSettings(inst, media, "rawt", &s)) return;
  const int mode = inst->Services->KLParamGetLong(inst, modeId, 0);
  Writer out(s.width, s.height, int32_t(s.timebase), inst->Services->KLParamGetLong(inst, levelId, 0));
  klio::RunSaver(inst, s, mode == 1 ? nullptr : "RAWT", out, {frames, sound, job});
}

const klio::SelItem kModes[] = {{"Copy frames", 0}, {"Render frames", 1}};
const klio::OptionDecl kOptions[] = {
  {klio::OptionType::Selector, &modeId, "Mode", "Frames", klio::kNoFlags, 0, 0, kModes},
  {klio::OptionType::Long, &levelId, "Level", "Level", klio::kLimitFlags, 0, 100},
};

} // namespace

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst)
{
  klio::InputFormatDecl in{"Input formats/Raw test", "Raw Test Import", 1, 0, "rawt"};
  in.probe = Probe;
  in.videoOpen = in.audioOpen = Open;
  in.videoClose = in.audioClose = Close;
  in.videoGetFrame = GetFrame;
  in.audioGetSegment = GetSegment;
  klio::DeclareInputFormat(inst, in);

  klio::OutputFormatDecl out{"Output formats/Raw test", "Raw Test Export", 1, "rawt"};
  out.init = Init;
  out.vaSaver = Save;
  out.options = kOptions;
  klio::DeclareOutputFormat(inst, out);
  // A declaration has neither clip nor settings: this must change nothing.
  inst->Services->KLParamSetLong(inst, levelId, 0, 99);
  return 1;
}
