// Small helpers of the render engine: error texts, clip inputs, frame
// buffers and the per-track render state.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klpicture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace klrender {

const char* const kTextMemory = "Memory allocation error";

void SetError(KLCallContext* ctx, const char* format, ...)
{
  if (!ctx) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char* copy = strdup(text);
  std::free(ctx->ErrorText);
  ctx->ErrorText = copy;
}

void ClearError(KLCallContext* ctx)
{
  if (!ctx) return;
  std::free(ctx->ErrorText);
  ctx->ErrorText = nullptr;
}

void MoveError(KLCallContext* from, KLCallContext* to)
{
  if (!from || !to || from == to || !from->ErrorText) return;
  std::free(to->ErrorText);
  to->ErrorText = from->ErrorText;
  from->ErrorText = nullptr;
}

int InputCount(const KLClip* clip)
{
  if (!clip || !clip->cls || !clip->values) return 0;
  return KLDataBlockInputCount(&clip->cls->df, clip->values);
}

KLTrack* InputTrack(const KLClip* clip, int i)
{
  if (!clip || !clip->cls || !clip->values || i < 0) return nullptr;
  void** slot = KLDataBlockInputSlot(&clip->cls->df, clip->values, i);
  return slot ? static_cast<KLTrack*>(*slot) : nullptr;
}

KLTrack* ResolveInput(KLTrack* input, const KLTrack* own, bool* wasMarker)
{
  const bool marker = input && input == KLPrevTrackMarker();
  if (wasMarker) *wasMarker = marker;
  if (!marker) return input;
  return own ? own->next : nullptr;
}

const char* ShortName(const KLClip* clip)
{
  const char* s = clip ? KLEffectShortName(clip->cls) : nullptr;
  return s ? s : "";
}

size_t FrameBytes(int32_t w, int32_t h, int32_t depth)
{
  if (w <= 0 || h <= 0) return 0;
  return size_t(w) * size_t(h) * (depth == 64 ? 8 : 4);
}

void* Plane(const KLPicture* pic, int32_t depth)
{
  if (!pic) return nullptr;
  return depth == 64 ? static_cast<void*>(pic->Pixels64) : static_cast<void*>(pic->Pixels32);
}

// ---------------------------------------------------------------------------
// Frame buffers. Every real-time effect of a chain renders its inputs into
// buffers of one frame; keeping a few of them spares the allocator and the
// page faults of fresh memory on every frame.

namespace {

struct BufferPool {
  std::mutex mutex;
  struct Entry {
    void* p;
    size_t bytes;
  };
  std::vector<Entry> free;
  size_t held = 0;
};

// Playback renders a frame on every processor at once, each with its input
// buffers: the pool holds a few a processor, so that none of them goes back
// to the system and comes again as fresh pages (a page fault each, which
// the threads of one process take in turn).
size_t Processors() { return std::max(1u, std::thread::hardware_concurrency()); }
const size_t kPoolEntries = std::max<size_t>(8, 4 * Processors());
const size_t kPoolBytes = std::max<size_t>(size_t(64) << 20, (size_t(24) << 20) * Processors());

BufferPool& Pool()
{
  static BufferPool* pool = [] {
    auto* p = new BufferPool;  // lives to the end of the process
    p->free.reserve(kPoolEntries);
    return p;
  }();
  return *pool;
}

}  // namespace

void* FrameBufferTake(size_t bytes)
{
  BufferPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (size_t i = 0; i < pool.free.size(); ++i)
      if (pool.free[i].bytes == bytes) {
        void* p = pool.free[i].p;
        pool.held -= bytes;
        pool.free.erase(pool.free.begin() + long(i));
        return p;
      }
  }
  return std::malloc(bytes ? bytes : 1);
}

void FrameBufferGive(void* buffer, size_t bytes)
{
  if (!buffer) return;
  BufferPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.free.size() < kPoolEntries && pool.held + bytes <= kPoolBytes) {
      pool.free.push_back({buffer, bytes});
      pool.held += bytes;
      return;
    }
  }
  std::free(buffer);
}

// ---------------------------------------------------------------------------
// Pictures of real-time results. The worker makes one picture a frame and
// the cache lets one go a frame once it is full; handing the pictures let go
// to the next results spares the allocator, the page faults and the clearing
// of fresh memory. A real-time callback writes every pixel of its output, as
// it does into the caller's buffer of a synchronous render.

namespace {

struct PicturePool {
  std::mutex mutex;
  std::vector<KLPicture*> free;
  size_t bytes = 0;
};

// Also the frames of playback rendered ahead: two a processor.
const size_t kPoolPictures = std::max<size_t>(4, 2 * Processors());
const size_t kPoolPictureBytes = std::max<size_t>(size_t(64) << 20, (size_t(32) << 20) * Processors());

PicturePool& Pictures()
{
  static PicturePool* pool = [] {
    auto* p = new PicturePool;  // lives to the end of the process
    p->free.reserve(kPoolPictures);
    return p;
  }();
  return *pool;
}

// A picture with the one plane of its depth and nothing else of its own.
bool Plain(const KLPicture* pic)
{
  return pic && pic->Width > 0 && pic->Height > 0 && !pic->Pixels16 && (!pic->Pixels32 != !pic->Pixels64);
}

}  // namespace

KLPicture* PictureTake(int32_t w, int32_t h, int32_t depth)
{
  PicturePool& pool = Pictures();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (size_t i = 0; i < pool.free.size(); ++i) {
      KLPicture* p = pool.free[i];
      if (p->Width == w && p->Height == h && Plane(p, depth)) {
        pool.free.erase(pool.free.begin() + long(i));
        pool.bytes -= FrameBytes(w, h, depth);
        p->X = p->Y = 0;
        p->Reserved = p->Reserved2 = 0;
        return p;
      }
    }
  }
  return KLPicCreate(w, h, depth);
}

void PictureGive(KLPicture* pic)
{
  if (!pic) return;
  if (Plain(pic)) {
    PicturePool& pool = Pictures();
    std::lock_guard<std::mutex> lock(pool.mutex);
    const size_t bytes = FrameBytes(pic->Width, pic->Height, pic->Pixels64 ? 64 : 32);
    if (pool.free.size() < kPoolPictures && pool.bytes + bytes <= kPoolPictureBytes) {
      pool.free.push_back(pic);
      pool.bytes += bytes;
      return;
    }
  }
  KLPicDestroy(pic);
}

// ---------------------------------------------------------------------------

KLTrackRenderState* TrackState(KLTrack* track)
{
  if (!track) return nullptr;
  if (!track->render) track->render = std::calloc(1, sizeof(KLTrackRenderState));
  return static_cast<KLTrackRenderState*>(track->render);
}

}  // namespace klrender
