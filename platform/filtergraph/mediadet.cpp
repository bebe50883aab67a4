// The media detector: a file's streams, their kinds, frame rates and lengths.
#include "internal.h"

namespace fg {

// Owns the open container. A current of -1 means no stream is selected, so the per-stream getters
// fail until put_CurrentStream succeeds.
struct MediaDet::Impl {
  AVFormatContext* fmt = nullptr;
  long current = -1;
  ~Impl() { avformat_close_input(&fmt); }
  AVStream* stream() const
  {
    // The null check comes first because nb_streams is read through fmt.
    return fmt && current >= 0 && current < long(fmt->nb_streams) ? fmt->streams[current] : nullptr;
  }
};

MediaDet::MediaDet() : d(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
MediaDet::~MediaDet() = default;

HRESULT MediaDet::put_Filename(const std::string& file)
{
  // Closing also nulls fmt, so avformat_open_input allocates a fresh context. If opening then
  // fails, the previous file is already gone.
  avformat_close_input(&d->fmt);
  d->current = -1;
  if (avformat_open_input(&d->fmt, file.c_str(), nullptr, nullptr) < 0) return VFW_E_UNSUPPORTED_STREAM;
  if (avformat_find_stream_info(d->fmt, nullptr) < 0) {
    avformat_close_input(&d->fmt);
    return VFW_E_UNSUPPORTED_STREAM;
  }
  return S_OK;
}

HRESULT MediaDet::get_OutputStreams(long* n)
{
  if (!n) return E_POINTER;
  if (!d->fmt) return E_INVALIDARG;
  *n = long(d->fmt->nb_streams);
  return S_OK;
}

HRESULT MediaDet::put_CurrentStream(long n)
{
  if (!d->fmt || n < 0 || n >= long(d->fmt->nb_streams)) return E_INVALIDARG;
  d->current = n;
  return S_OK;
}

HRESULT MediaDet::get_StreamType(Guid* major)
{
  if (!major) return E_POINTER;
  const AVStream* st = d->stream();
  if (!st) return E_INVALIDARG;
  // Other kinds, such as subtitles, still return S_OK, with GUID_NULL as the type.
  switch (st->codecpar->codec_type) {
  case AVMEDIA_TYPE_VIDEO:
    *major = MEDIATYPE_Video;
    break;
  case AVMEDIA_TYPE_AUDIO:
    *major = MEDIATYPE_Audio;
    break;
  default:
    *major = GUID_NULL;
  }
  return S_OK;
}

HRESULT MediaDet::get_FrameRate(double* fps)
{
  if (!fps) return E_POINTER;
  const AVStream* st = d->stream();
  if (!st) return E_INVALIDARG;
  // Falls back to r_frame_rate when the average is unset. 30000/1001 gives about 29.97; if neither
  // is positive, the result is 0.
  const AVRational r = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
  *fps = r.num > 0 && r.den > 0 ? av_q2d(r) : 0;
  return S_OK;
}

HRESULT MediaDet::get_StreamLength(double* seconds)
{
  if (!seconds) return E_POINTER;
  const AVStream* st = d->stream();
  if (!st) return E_INVALIDARG;
  // Stream duration counts time_base ticks: 900000 at 1/90000 is 10 seconds. The container's
  // duration, the fallback, counts AV_TIME_BASE units instead.
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    *seconds = double(st->duration) * av_q2d(st->time_base);
  else if (d->fmt->duration != AV_NOPTS_VALUE && d->fmt->duration > 0)
    *seconds = double(d->fmt->duration) / AV_TIME_BASE;
  else
    *seconds = 0;
  return S_OK;
}

} // namespace fg
