// The scripted driver's answers to the requests the back end makes.
#include "fakedriver.h"

#include <algorithm>

namespace fake {

namespace {

// The field is taken as a reference to an array, so sizeof gives its full length and not that of a
// pointer. At most one byte less is copied, which leaves a terminating zero: a 32-byte card name
// keeps 31 characters.
template <class T>
void text(T& field, const std::string& s) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, s.data(), std::min(s.size(), sizeof field - 1));
}

// Follows the system call convention of -1 with the reason in errno, in a form that each request
// can return directly.
int fail(int e) {
  errno = e;
  return -1;
}

}  // namespace

// Each request is answered completely under the mutex that push(), unplug() and poll() also take,
// so a frame can arrive from the test while the streaming thread is asking. The pointer's real
// type depends on the request, as with the system call.
int Driver::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mutex);
  // Logged before any check, so refused requests appear in the list as well.
  calls.push_back(request);
  FakeDevice* d = byFd(fd);
  if (!d)
    return fail(EBADF);
  // Once unplugged, a device refuses every request, including the one that stops streaming.
  if (d->gone)
    return fail(ENODEV);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* c = static_cast<v4l2_capability*>(arg);
      *c = {};
      text(c->driver, d->driver);
      text(c->card, d->card);
      text(c->bus_info, d->bus);
      c->device_caps = d->caps;
      // These are the flags of the whole board and include one the node itself may lack. A caller
      // has to see V4L2_CAP_DEVICE_CAPS and read device_caps to learn what this node can do.
      c->capabilities = d->caps | V4L2_CAP_DEVICE_CAPS | V4L2_CAP_META_CAPTURE;
      return 0;
    }
    case VIDIOC_ENUMINPUT: {
      auto* in = static_cast<v4l2_input*>(arg);
      if (in->index >= d->inputs.size())
        return fail(EINVAL);
      // The index is kept aside because the assignment overwrites the whole structure, and the
      // scripted entries leave their own index at 0.
      uint32_t i = in->index;
      *in = d->inputs[i];
      in->index = i;
      return 0;
    }
    case VIDIOC_G_INPUT: *static_cast<int*>(arg) = d->input; return 0;
    case VIDIOC_S_INPUT: {
      int i = *static_cast<int*>(arg);
      if (i < 0 || i >= static_cast<int>(d->inputs.size()))
        return fail(EINVAL);
      d->input = i;
      return 0;
    }
    case VIDIOC_ENUMAUDIO: {
      auto* a = static_cast<v4l2_audio*>(arg);
      if (a->index >= d->audios.size())
        return fail(EINVAL);
      text(a->name, d->audios[a->index]);
      return 0;
    }
    case VIDIOC_S_AUDIO: {
      auto* a = static_cast<v4l2_audio*>(arg);
      if (a->index >= d->audios.size())
        return fail(EINVAL);
      d->audio = static_cast<int>(a->index);
      return 0;
    }
    case VIDIOC_G_STD:
      // An input that lists no standards, such as a webcam's, has none to report.
      if (d->inputs.empty() || d->inputs[d->input].std == 0)
        return fail(ENODATA);
      *static_cast<v4l2_std_id*>(arg) = d->std;
      return 0;
    case VIDIOC_S_STD: {
      v4l2_std_id s = *static_cast<v4l2_std_id*>(arg);
      // One shared bit is enough to accept a request, and the whole mask is then stored. SECAM L
      // on an input that takes only PAL B/G and NTSC M shares none and is refused.
      if (d->inputs.empty() || !(s & d->inputs[d->input].std))
        return fail(EINVAL);
      d->std = s;
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* q = static_cast<v4l2_queryctrl*>(arg);
      auto it = d->controls.find(q->id);
      if (it == d->controls.end())
        return fail(EINVAL);
      *q = it->second;
      return 0;
    }
    case VIDIOC_G_CTRL: {
      auto* c = static_cast<v4l2_control*>(arg);
      auto it = d->controls.find(c->id);
      if (it == d->controls.end())
        return fail(EINVAL);
      // A control reads as its default until it is set. The count is tested first because
      // operator[] would insert a zero.
      c->value = d->values.count(c->id) ? d->values[c->id] : it->second.default_value;
      return 0;
    }
    case VIDIOC_S_CTRL: {
      auto* c = static_cast<v4l2_control*>(arg);
      auto it = d->controls.find(c->id);
      // An unknown control is tested first, so the end iterator is never dereferenced; the next
      // line then tells the two failures apart.
      if (it == d->controls.end() || c->value < it->second.minimum || c->value > it->second.maximum)
        return fail(it == d->controls.end() ? EINVAL : ERANGE);
      d->values[c->id] = c->value;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* f = static_cast<v4l2_fmtdesc*>(arg);
      // Callers count the index up from 0 and take EINVAL as the end of the list.
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= d->formats.size())
        return fail(EINVAL);
      f->pixelformat = d->formats[f->index].fourcc;
      text(f->description, "format " + std::to_string(f->index));
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* s = static_cast<v4l2_frmsizeenum*>(arg);
      for (const FakeFormat& f : d->formats)
        if (f.fourcc == s->pixel_format) {
          if (s->index >= f.sizes.size())
            return fail(EINVAL);
          uint32_t i = s->index;
          *s = f.sizes[i];
          s->index = i;
          s->pixel_format = f.fourcc;
          return 0;
        }
      return fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* s = static_cast<v4l2_frmivalenum*>(arg);
      for (const FakeFormat& f : d->formats)
        if (f.fourcc == s->pixel_format) {
          if (s->index >= f.intervals.size())
            return fail(EINVAL);
          // The request is copied first, since the table entry overwrites all of it. The size
          // asked for is handed back but not looked at: one interval list serves all sizes.
          v4l2_frmivalenum q = *s;
          *s = f.intervals[q.index];
          s->index = q.index;
          s->pixel_format = q.pixel_format;
          s->width = q.width;
          s->height = q.height;
          return 0;
        }
      return fail(EINVAL);
    }
    case VIDIOC_G_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      f->fmt.pix = d->pix;
      return 0;
    }
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (d->streaming)
        return fail(EBUSY);
      v4l2_pix_format& p = f->fmt.pix;
      // forceWidth alone switches this on; forceHeight is ignored while it is 0.
      if (d->forceWidth) {
        p.width = static_cast<uint32_t>(d->forceWidth);
        p.height = static_cast<uint32_t>(d->forceHeight);
      }
      switch (p.pixelformat) {
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420: p.bytesperline = p.width; break;
        case V4L2_PIX_FMT_BGR24: p.bytesperline = p.width * 3; break;
        case V4L2_PIX_FMT_XBGR32: p.bytesperline = p.width * 4; break;
        // Compressed frames have no fixed row length. The zero also keeps the padding off and
        // makes the image size width * height.
        case V4L2_PIX_FMT_MJPEG: p.bytesperline = 0; break;
        default: p.bytesperline = p.width * 2;
      }
      if (p.bytesperline)
        p.bytesperline += static_cast<uint32_t>(d->rowPadding);
      p.sizeimage = p.bytesperline ? p.bytesperline * p.height : p.width * p.height;
      // The two chroma planes together add half of the luma plane. A 4 x 2 picture with 4 bytes of
      // padding has rows of 8, so 16 + 8 = 24 bytes.
      if (p.pixelformat == V4L2_PIX_FMT_YUV420 || p.pixelformat == V4L2_PIX_FMT_YVU420)
        p.sizeimage += p.bytesperline * p.height / 2;
      d->pix = p;
      return 0;
    }
    case VIDIOC_G_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      p->parm.capture.capability = d->timePerFrameCap ? V4L2_CAP_TIMEPERFRAME : 0;
      p->parm.capture.timeperframe = d->timePerFrame;
      return 0;
    }
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      d->timePerFrame = p->parm.capture.timeperframe;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->memory != V4L2_MEMORY_MMAP || d->streaming)
        return fail(EINVAL);
      // Sized from the format set last, so the format has to come first. The old buffers are freed
      // here, which ends the life of pointers that mmap() gave out for them; a count of 0 only
      // frees.
      d->buffers.assign(r->count, std::vector<uint8_t>(std::max<size_t>(d->pix.sizeimage, 1)));
      d->queued.clear();
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= d->buffers.size())
        return fail(EINVAL);
      b->length = static_cast<uint32_t>(d->buffers[b->index].size());
      // The offset is a token and not a position: mmap() divides it by 4096 to get the index back,
      // so buffers may well be larger than 4096 bytes.
      b->m.offset = b->index * 4096;
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= d->buffers.size())
        return fail(EINVAL);
      d->queued.push_back(b->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      // Both a frame and a queued buffer are needed. Without a buffer the frame stays in the
      // script and is delivered later, not lost.
      if (d->frames.empty() || d->queued.empty())
        return fail(EAGAIN);
      ScriptedFrame fr = std::move(d->frames.front());
      d->frames.erase(d->frames.begin());
      uint32_t index = d->queued.front();
      d->queued.erase(d->queued.begin());
      std::vector<uint8_t>& buf = d->buffers[index];
      // A frame longer than the buffer is cut; a shorter one is reported with its true length in
      // bytesused, which is how a test sends a broken frame.
      size_t n = std::min(buf.size(), fr.bytes.size());
      std::memcpy(buf.data(), fr.bytes.data(), n);
      b->index = index;
      b->bytesused = static_cast<uint32_t>(n);
      b->sequence = fr.sequence;
      b->timestamp = fr.timestamp;
      return 0;
    }
    case VIDIOC_STREAMON: d->streaming = true; return 0;
    // Only the flag changes. Indices still queued stay until buffers are requested again.
    case VIDIOC_STREAMOFF: d->streaming = false; return 0;
    default: return fail(ENOTTY);
  }
}

}  // namespace fake
