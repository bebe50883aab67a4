#pragma once
// Pictures made once, kept for the whole process by what they show: an undo,
// a redo or a reload brings back clips and items whose pictures were made
// minutes before, and reading or rendering them again would keep them blank
// for as long on a busy machine. A key names everything the picture depends
// on; the file behind a media counts by its identity, so a file written anew
// under the same name is never shown from the cache. The least recently used
// pictures go first once the cache holds more than its bound.
//
// Any thread; the cache has a lock of its own and calls nothing while it
// holds it.

#include <cstddef>
#include <cstdint>
#include <string>

struct KLMedia;
struct KLPicture;

// What identifies the file a media path (macros allowed) names: its expanded
// path, device, inode, size and change time. Size and modification time
// alone are kept by a copy that keeps times (cp -p, rsync -t, tar) or a
// rewrite followed by touch -r; no write can set the change time back, and a
// file put in the name's place is another inode. Empty when the file cannot
// be found; nothing is kept for such a file.
std::string KLMediaFileIdentity(const char* path);
// What identifies every file a media's frames are read from: its file, or
// each member of a sequence, so that a member replaced makes the pictures
// anew. Empty when one of them cannot be found, and for a sequence of more
// than KL_PICTURE_SEQUENCE_MEMBERS: checking every member would cost more
// than reading the one a picture shows, and the caller holds the model lock.
std::string KLMediaIdentity(const KLMedia* media);
constexpr int32_t KL_PICTURE_SEQUENCE_MEMBERS = 1000;
// What identifies the file a media's first frame is read from: its file, or
// the first member of a sequence.
std::string KLMediaFirstFrameIdentity(const KLMedia* media);

// A copy of the picture kept under the key, null when there is none; the
// caller owns the copy.
KLPicture* KLPictureCacheFind(const std::string& key);
// Whether a picture is kept under the key (neither counted nor made recent).
bool KLPictureCacheHas(const std::string& key);
// Keeps a copy of the picture under the key (an older one goes).
void KLPictureCacheStore(const std::string& key, const KLPicture* picture);
// Drops every picture.
void KLPictureCacheClear();
// The bound in bytes of pixels (the default is KL_PICTURE_CACHE_BYTES);
// pictures beyond it go at once.
void KLPictureCacheSetBound(size_t bytes);
constexpr size_t KL_PICTURE_CACHE_BYTES = size_t(64) << 20;

struct KLPictureCacheCounts {
  uint64_t hits = 0, misses = 0;
  size_t pictures = 0, bytes = 0;
};
KLPictureCacheCounts KLPictureCacheCount();

// Appends a number to a key in a fixed form.
void KLPictureKeyNumber(std::string* key, double v);
