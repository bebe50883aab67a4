#pragma once
// A file's times set, and a file replaced the way a copy that keeps times
// replaces it (cp -p, rsync -t, tar, or a rewrite followed by touch -r): new
// bytes of the same length under its name, with the size and the times it
// had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

// Sets the file's access and modification times.
inline void stampFile(const std::string& file, long sec, long nsec = 0)
{
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// `write` puts the new bytes in the file it is given: the file itself, or
// with `renamed` one beside it that is then renamed over it.
inline void replaceKeepingSizeAndTimes(const std::string& file, const std::function<void(const std::string&)>& write,
                                       bool renamed)
{
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string target = renamed ? file + ".new" : file;
  write(target);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  if (renamed) {
    ASSERT_EQ(std::rename(target.c_str(), file.c_str()), 0);
  }
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}
