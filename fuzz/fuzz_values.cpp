// The values chunk from arbitrary bytes: read directly with a form of every
// field type inside a project with tracks and geometry, read again through
// the converting reader into the same fields in another order, and measured
// for writing again.
#include "core/kldatablock.h"
#include "core/klgeo.h"
#include "core/klproject.h"
#include "core/klvalues.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

const uint32_t kTypes[] = {1,  2,  3,  6,  9,  10, 11, 14, 15, 16, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                           39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56};

struct Setup {
  KLDataForm every{};
  KLDataForm reversed{};
  KLProject* project = nullptr;

  Setup()
  {
    KLPrevTrackMarkerCreate();
    KLGeoClassesInit();
    for (uint32_t t : kTypes)
      KLDataFormAddField(&every, t, ("f" + std::to_string(t)).c_str(), t == 1 || t == 3 || t == 32 ? 2 : 1);
    for (int i = int(every.fieldCount) - 1; i >= 0; --i) {
      // Neighbouring types swap names so that conversions between them run.
      const KLDataField& f = every.fields[i];
      const int j = i ^ 1;
      const char* name = j < int(every.fieldCount) ? every.fields[j].name : f.name;
      KLDataFormAddField(&reversed, f.type, name, f.count);
    }
    project = KLProjectNew();
    project->fileVersion = 2000;
    KLProjectAddTrack(project);
    KLProjectAddTrack(project);
    KLGeoGroupNew(project, "Group", 0);
    const double at[3] = {1, 2, 0};
    KLGeoVertexNew(project, "Vertex", 0, at);
    for (KLGeo* g = project->geometry; g; g = g->next) {
      static uint32_t n = 0;
      g->number = ++n;
    }
  }
};

void readWith(FILE* f, const KLDataForm* form, bool converting, const KLDataForm* saved,
              KLProject* project)
{
  rewind(f);
  KLDataBlock* block = KLDataBlockNew(form);
  if (converting)
    KLDataBlockReadConverting(f, saved, form, block, project);
  else
    KLDataBlockRead(f, form, block, project);
  KLDataBlockWrite(nullptr, form, block);
  KLDataBlockFree(form, block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Setup s;
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  s.project->fileVersion = size && (data[size - 1] & 1) ? 1999 : 2000;
  KLProjectSetError(s.project, nullptr);
  readWith(f, &s.every, false, nullptr, s.project);
  readWith(f, &s.reversed, true, &s.every, s.project);
  fclose(f);
  return 0;
}
