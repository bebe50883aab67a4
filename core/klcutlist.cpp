// Cut lists of the sound render.
#include "klcutlist.h"

#include "klproject.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool grow(KLCutList* list, int32_t by)
{
  if (list->capacity > INT32_MAX - by - 1) return false;
  const int32_t capacity = list->capacity + by;
  auto* times = static_cast<double*>(std::realloc(list->times, sizeof(double) * (size_t(capacity) + 1)));
  if (!times) return false;
  list->times = times;
  list->capacity = capacity;
  return true;
}

} // namespace

KLCutList* KLCutListNew()
{
  auto* list = static_cast<KLCutList*>(std::calloc(1, sizeof(KLCutList)));
  if (!list) return nullptr;
  list->times = static_cast<double*>(std::calloc(size_t(KL_CUT_LIST_GROWTH) + 1, sizeof(double)));
  if (!list->times) {
    std::free(list);
    return nullptr;
  }
  list->capacity = KL_CUT_LIST_GROWTH;
  return list;
}

void KLCutListFree(KLCutList* list)
{
  if (!list) return;
  std::free(list->times);
  std::free(list);
}

int KLCutListAdd(KLCutList* list, double t)
{
  if (!list) return 0;
  int32_t i = 0;
  while (i < list->count && t > list->times[i]) ++i;
  if (i < list->count && std::fabs(list->times[i] - t) <= KL_CUT_TOLERANCE) return 1;
  int result = 1;
  if (list->count >= list->capacity && !grow(list, KL_CUT_LIST_GROWTH) && !grow(list, 2))
    result = 0;
  // The spare entry past the capacity takes the largest time when the list
  // could not grow; it is then beyond the count and drops out.
  std::memmove(list->times + i + 1, list->times + i, sizeof(double) * size_t(list->count - i));
  list->times[i] = t;
  if (result) ++list->count;
  return result;
}

int KLCutListCount(const KLCutList* list) { return list ? list->count : 0; }

double KLCutListTime(const KLCutList* list, int i)
{
  return list && i >= 0 && i < list->count ? list->times[i] : 0.0;
}

int KLCutListSegments(const KLCutList* list)
{
  return list && list->count > 0 ? list->count - 1 : 0;
}

int KLCutListSegment(const KLCutList* list, int i, double* start, double* end)
{
  if (i < 0 || i >= KLCutListSegments(list)) return 0;
  if (start) *start = list->times[i];
  if (end) *end = list->times[i + 1];
  return 1;
}

int KLCutListFromTrack(KLCutList* list, const KLTrack* track)
{
  if (!list) return 0;
  int ok = KLCutListAdd(list, 0.0);
  ok &= KLCutListAdd(list, KL_TIME_MAX);
  for (const KLClip* c = track ? track->clips : nullptr; c; c = c->next) {
    ok &= KLCutListAdd(list, c->start);
    ok &= KLCutListAdd(list, c->end);
  }
  return ok;
}

int KLCutListSplit(KLCutList* list, double maxLength)
{
  if (!list) return 0;
  // A length that is not positive would cut at a segment's own start for ever.
  if (!(maxLength > 0.0)) return 1;
  // Segments before the one cut last are short already: the search for the
  // first long one goes on from there.
  for (int32_t i = 0;;) {
    while (i + 1 < list->count && !(list->times[i + 1] - list->times[i] > maxLength + KL_CUT_TOLERANCE))
      ++i;
    if (i + 1 >= list->count) return 1;
    const double start = list->times[i], length = list->times[i + 1] - start;
    const double cut = maxLength * 2 >= length ? start + length / 2 : start + maxLength;
    const int32_t before = list->count;
    if (!KLCutListAdd(list, cut)) return 0;
    if (list->count == before) return 1; // the cut merged with a time already there
  }
}
