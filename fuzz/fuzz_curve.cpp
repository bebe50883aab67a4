// Curve chunk reader on arbitrary bytes; whatever it accepts is evaluated,
// keyed, copied and written again.
#include "core/klcurve.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  KLCurve curve{};
  if (KLCurveRead(f, &curve) == 1) {
    double out[3];
    for (double t : {-3.5, 0.0, 0.25, 1.0, 2.5, 1e9})
      KLCurveEval(&curve, t, out);
    KLCurve copy{};
    if (KLCurveCopy(&copy, &curve)) {
      KLKfSet(&copy, 7.25, 1, 1, 2, 3);
      KLCurveNearestKey(&copy, 0.5);
      KLCurveEval(&copy, 3.0, out);
      KLCurveClear(&copy);
    }
    FILE* g = tmpfile();
    if (g) {
      KLCurveWrite(g, &curve);
      fclose(g);
    }
  }
  KLCurveClear(&curve);
  fclose(f);
  return 0;
}
