#pragma once
// What the media sources' video and sound renders share: the field ids, the
// stream search, the media property readers and the list of open media files.

#include "effects.h"

#include <vector>

// Field ids the host writes while the media sources declare; the three
// declarations send their common fields in the same order, so one set serves
// all of them.
struct SourceFields {
  int media = 0, type = 1, alignment = 2, loop = 3, interpolation = 4, resolution = 5;
  int master = 6, left = 7, right = 8;
};
extern SourceFields sourceFields;

// Text buffers handed to KLMediaProp and KLInputFormatProp: the most the host
// writes into them.
constexpr int kSourceText = 384;

struct SourceStreams {
  int video = -1, audio = -1;
};
SourceStreams SourceFindStreams(KLInstance* inst, KLMedia* media);
// A property of a stream; the fallback when the host does not know the key.
int32_t SourcePropInt(KLInstance* inst, KLMedia* media, int stream, const char* key, int32_t fallback = 0);
double SourcePropReal(KLInstance* inst, KLMedia* media, int stream, const char* key, double fallback = 0);
void SourcePropText(KLInstance* inst, KLMedia* media, int stream, const char* key, char* text);
// "Unknown format" for a named media, else "Media file name not specified".
void SourceNoFormat(KLInstance* inst, KLMedia* media);
// Converts toward zero, clamped to the range of int (0 for a NaN).
int SourceTrunc(double v);

// A handle of the format with the frame picture it writes into (video only).
struct SourceReader {
  void* handle;
  KLPicture* frame;
};

// One open media file, shared by every clip of that file name. A clip holds
// one reference through its user value; a render in flight pins the record
// so that it outlives the render. Each handle is handed to one render at a
// time: a render that finds the record's own handle of its kind out takes a
// spare reader, or opens one that stays with the record as a spare. So no
// render waits for another's decode, whatever that render's priority.
struct MediaFileRecord {
  MediaFileRecord* next;
  MediaFileRecord* previous;
  unsigned references;
  void* video;
  void* audio;
  KLVideoGetFrameFunc VideoGetFrame;
  KLVideoGetFrameBufFunc VideoGetFrameBuf;
  KLMediaCloseFunc VideoClose;
  KLAudioGetSegmentFunc AudioGetSegment;
  KLMediaCloseFunc AudioClose;
  KLPicture* frame;
  char name[kSourceText];
  unsigned pins;
  bool videoOut, audioOut; // the record's own handle is with a render
  std::vector<SourceReader> spareVideo, spareAudio;
};

// What a render gets to work with: a reader of the record it pinned, or
// handles it opened itself.
enum class SourceKind { Video, Audio };

struct SourceFile {
  MediaFileRecord* record = nullptr; // pinned while set; its reader is with this render
  bool spare = false;                // the reader is one of the record's spares
  SourceKind kind = SourceKind::Video;
  bool opened = false;               // handles opened by this render, not yet registered
  void* handle = nullptr;
  KLVideoGetFrameFunc VideoGetFrame = nullptr;
  KLVideoGetFrameBufFunc VideoGetFrameBuf = nullptr;
  KLMediaCloseFunc VideoClose = nullptr;
  KLAudioGetSegmentFunc AudioGetSegment = nullptr;
  KLMediaCloseFunc AudioClose = nullptr;
  KLPicture* frame = nullptr; // the frame picture (the record's, or new)
};

// The record the clip holds for this file name (with the kind's handle), or
// one of the list; it becomes the clip's user value, pinned in `file` with a
// reader no other render has. A user value of another name is given up.
// False when there is no such record, or every reader of it is out: the
// render then opens its own.
bool SourceAcquire(KLInstance* inst, const char* name, SourceKind kind, SourceFile* file);
// Registers handles the render opened (find or create by name) and makes the
// record the clip's user value; handles of a kind the record already holds
// (opened meanwhile by another render) stay with it as a spare reader. Then,
// like SourceDone.
void SourceRegister(KLInstance* inst, const char* name, SourceKind kind, SourceFile* file);
// Ends a render's use: hands the reader back and unpins the record, or
// closes what it opened itself when it was not registered.
void SourceDone(KLInstance* inst, SourceFile* file);

// The list, for the tests: the number of records and the record of a name.
int MediaFileCount();
MediaFileRecord* MediaFileFind(const char* name);
