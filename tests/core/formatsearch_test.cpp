// The host's search for a file's input format: content decides. A format
// that takes a file by its name but cannot give what the file holds hands
// it on to one that can; it keeps the file only when no format gives more.
// A descriptor remembered with such a format gets its frame from the next.
#include "klformats.h"
#include "klmedia.h"
#include "klpicture.h"

#include "testhome.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// What a fake file holds, by its name: "pictures" files hold pictures and
// sound, "sound" files sound alone; "alone" files are not read by the
// content format. Names without the run's tag are no business of these
// formats.
const std::string& tag()
{
  static const std::string t = "formatsearch" + tavRunTag();
  return t;
}

bool ours(KLMedia* media, const char* what)
{
  const std::string path = media->path;
  return path.find(tag()) != std::string::npos && path.find(what) != std::string::npos;
}

void holds(KLMedia* media, bool pictures)
{
  int s = 0;
  if (pictures) media->stream[s++].type = KL_STREAM_VIDEO;
  media->stream[s].type = KL_STREAM_AUDIO;
  media->start = 0;
  media->end = 2;
}

int soundProbe(KLInstance*, KLMedia* media)
{
  if (!ours(media, "")) return 0;
  holds(media, ours(media, "pictures"));
  return 1;
}

int contentProbe(KLInstance*, KLMedia* media)
{
  if (!ours(media, "") || ours(media, "alone")) return 0;
  holds(media, ours(media, "pictures"));
  return 1;
}

int g_handle;
void* open(KLInstance*, KLMedia*) { return &g_handle; }
void close(KLInstance*, void*) {}
KLPicture* frame(KLInstance*, void*, double) { return KLPicCreate(4, 3, 32); }
KLSound* sound(KLInstance*, void*, double, double) { return nullptr; }

struct Formats {
  KLInputFormatEntry* byName;
  KLInputFormatEntry* byContent;
};

// A sound format that declares the extension and cannot give pictures, and
// one that declares none and gives both.
const Formats& formats()
{
  static const Formats f = [] {
    KLInputFormatEntry* content = KLInputFormatNew(("Content " + tag()).c_str());
    content->Probe = contentProbe;
    content->VideoOpen = content->AudioOpen = open;
    content->VideoClose = content->AudioClose = close;
    content->VideoGetFrame = frame;
    content->AudioGetSegment = sound;
    EXPECT_EQ(KLInputFormatRegister(content), 1);
    KLInputFormatEntry* name = KLInputFormatNew(("Sound " + tag()).c_str());
    EXPECT_EQ(KLInputFormatSetExts(name, "snd"), 1);
    name->Probe = soundProbe;
    name->AudioOpen = open;
    name->AudioClose = close;
    name->AudioGetSegment = sound;
    EXPECT_EQ(KLInputFormatRegister(name), 1);
    return Formats{name, content};
  }();
  return f;
}

KLMedia* mediaOf(const std::string& name)
{
  KLMedia* m = KLMediaCreate(0);
  const std::string path = tavTestHome() + "/" + tag() + "-" + name;
  std::snprintf(m->path, sizeof m->path, "%s", path.c_str());
  return m;
}

TEST(FormatSearch, AFormatThatCannotGiveWhatAFileHoldsHandsItOn)
{
  const Formats& f = formats();
  struct Case {
    const char* file;
    KLInputFormatEntry* found;
    uint32_t streams;
  } cases[] = {
      // Pictures named as sound: the format that gives them.
      {"pictures.snd", f.byContent, KL_STREAM_VIDEO | KL_STREAM_AUDIO},
      // Sound named as sound: the format its name asks first.
      {"sound.snd", f.byName, KL_STREAM_AUDIO},
      // Pictures that no format gives: the one that gives the sound keeps it.
      {"pictures-alone.snd", f.byName, KL_STREAM_VIDEO | KL_STREAM_AUDIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    KLMedia* m = mediaOf(c.file);
    EXPECT_EQ(KLInputFormatFindByMedia(nullptr, m), c.found);
    EXPECT_EQ(m->entry, c.found);
    EXPECT_STREQ(m->format, c.found->sign);
    EXPECT_EQ(m->flags, c.streams);
    std::free(m);
  }
}

TEST(FormatSearch, AFrameOfAFileRememberedWithASoundFormatComesFromTheNext)
{
  const Formats& f = formats();
  KLMedia* m = mediaOf("pictures-remembered.snd");
  holds(m, true);
  m->flags = KL_STREAM_VIDEO | KL_STREAM_AUDIO;
  m->streams = 2;
  m->entry = f.byName;
  std::snprintf(m->format, sizeof m->format, "%s", f.byName->sign);
  char msg[256] = {};
  KLPicture* pic = KLMediaGetFrame(m, msg, sizeof msg, 0.5, 4, 3, 1.0);
  ASSERT_NE(pic, nullptr) << msg;
  EXPECT_EQ(pic->Width, 4);
  KLPicDestroy(pic);
  // Pictures no format gives are refused as before.
  KLMedia* alone = mediaOf("pictures-alone-remembered.snd");
  holds(alone, true);
  alone->flags = KL_STREAM_VIDEO | KL_STREAM_AUDIO;
  alone->streams = 2;
  alone->entry = f.byName;
  EXPECT_EQ(KLMediaGetFrame(alone, msg, sizeof msg, 0.5, 4, 3, 1.0), nullptr);
  EXPECT_STREQ(msg, "Bad format casting [Open, GetFrame, Close]");
  EXPECT_EQ(alone->entry, f.byName);
  std::free(m);
  std::free(alone);
}

} // namespace
