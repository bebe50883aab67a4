// Calls of natively bound functions. A native gets the frame, the result
// record and one pointer per argument slot; a variadic one also gets the
// number of further arguments and an array of pointers to their slots. Each
// argument count has its own typed function pointer, so the call follows the
// platform's own calling convention.

#include <utility>

#include "klscriptint.h"

namespace {

using Arg = void*;

template <size_t... I>
int32_t callFixed(void* fn, KLScriptFrame* frame, KLScriptResult* result, void** args,
                  std::index_sequence<I...>)
{
  using Fn = int32_t (*)(KLScriptFrame*, KLScriptResult*, decltype((void)I, Arg())...);
  // Nothing checks that fn really has this signature; the argument count given at the call must
  // match the function's own.
  return reinterpret_cast<Fn>(fn)(frame, result, args[I]...);
}

// The further arguments are not C varargs: their count and the array follow the fixed ones as two
// ordinary parameters. One fixed and three further arguments give fn(frame, result, args[0], 3,
// extra).
template <size_t... I>
int32_t callVariadic(void* fn, KLScriptFrame* frame, KLScriptResult* result, void** args, int32_t count,
                     void** extra, std::index_sequence<I...>)
{
  using Fn = int32_t (*)(KLScriptFrame*, KLScriptResult*, decltype((void)I, Arg())..., int32_t, void**);
  return reinterpret_cast<Fn>(fn)(frame, result, args[I]..., count, extra);
}

// Turns the plain number N into the pack 0..N-1 that callFixed deduces its parameters from.
template <size_t N>
int32_t fixed(void* fn, KLScriptFrame* frame, KLScriptResult* result, void** args)
{
  return callFixed(fn, frame, result, args, std::make_index_sequence<N>{});
}

template <size_t N>
int32_t variadic(void* fn, KLScriptFrame* frame, KLScriptResult* result, void** args, int32_t count,
                 void** extra)
{
  return callVariadic(fn, frame, result, args, count, extra, std::make_index_sequence<N>{});
}

}  // namespace

// n is known only at run time while the typed calls need a constant, so a switch picks the
// instantiation. The result is the native's own; a null fn or an n without a case also gives 0,
// with nothing called.
int32_t KLScriptCallNative(void* fn, KLScriptFrame* frame, KLScriptResult* result, int n, void** args,
                           bool isVariadic, int32_t extraCount, void** extra)
{
  if (!fn)
    return 0;
  // Here n counts the fixed arguments alone, up to 7; extraCount is passed on and has no limit
  // here.
  if (isVariadic) {
    switch (n) {
    case 0: return variadic<0>(fn, frame, result, args, extraCount, extra);
    case 1: return variadic<1>(fn, frame, result, args, extraCount, extra);
    case 2: return variadic<2>(fn, frame, result, args, extraCount, extra);
    case 3: return variadic<3>(fn, frame, result, args, extraCount, extra);
    case 4: return variadic<4>(fn, frame, result, args, extraCount, extra);
    case 5: return variadic<5>(fn, frame, result, args, extraCount, extra);
    case 6: return variadic<6>(fn, frame, result, args, extraCount, extra);
    case 7: return variadic<7>(fn, frame, result, args, extraCount, extra);
    default: return 0;
    }
  }
  // A native with more than 16 argument slots needs a further case here.
  switch (n) {
  case 0: return fixed<0>(fn, frame, result, args);
  case 1: return fixed<1>(fn, frame, result, args);
  case 2: return fixed<2>(fn, frame, result, args);
  case 3: return fixed<3>(fn, frame, result, args);
  case 4: return fixed<4>(fn, frame, result, args);
  case 5: return fixed<5>(fn, frame, result, args);
  case 6: return fixed<6>(fn, frame, result, args);
  case 7: return fixed<7>(fn, frame, result, args);
  case 8: return fixed<8>(fn, frame, result, args);
  case 9: return fixed<9>(fn, frame, result, args);
  case 10: return fixed<10>(fn, frame, result, args);
  case 11: return fixed<11>(fn, frame, result, args);
  case 12: return fixed<12>(fn, frame, result, args);
  case 13: return fixed<13>(fn, frame, result, args);
  case 14: return fixed<14>(fn, frame, result, args);
  case 15: return fixed<15>(fn, frame, result, args);
  case 16: return fixed<16>(fn, frame, result, args);
  default: return 0;
  }
}
