// A default -max_len for a target whose seeds are large: without one,
// libFuzzer mutates inputs as long as the largest seed, and a slow reader
// then manages a few runs a second. With it the fuzzer explores short inputs
// (the longer seeds still run, cut to the length). A -max_len given on the
// command line still holds.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace fuzzmaxlen {

inline int Add(int* argc, char*** argv, int maxLen)
{
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  static std::string flag;
  static std::vector<char*> args;
  flag = "-max_len=" + std::to_string(maxLen);
  args.assign(*argv, *argv + *argc);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argv = args.data();
  ++*argc;
  return 0;
}

} // namespace fuzzmaxlen

// libFuzzer calls this before it reads its flags.
#define TAV_FUZZ_MAX_LEN(n) \
  extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return fuzzmaxlen::Add(argc, argv, n); }
