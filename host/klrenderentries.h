#pragma once
// What the host asks of the render engine, as entries the engine registers:
// the project, frame width and pixel aspect behind a render call, whether a
// render call was cancelled, and the render services of the service table
// (slots 70-74, 76, 77). The render engine registers them while the
// program's statics are set up, in the files that render, so a program that
// renders has them before any table is filled. Without them a render call
// answers as one without a request: no project, 0, 1.0, not cancelled; and
// the table's render slots stay empty.

#include "sdk/klsdk.h"

#include <cstdint>

struct KLProject;

struct KLRenderEntries {
  KLProject* (*contextProject)(const KLCallContext* ctx);
  int32_t (*contextFrameWidth)(const KLCallContext* ctx);
  double (*contextPixelAspect)(const KLCallContext* ctx);
  int (*requestAborted)(KLInstance* inst);
  int (*renderAborted)(KLInstance* inst);
  KLPicture* (*renderPic)(KLInstance* inst, void* track, double time);
  KLPicture* (*renderPicDepth)(KLInstance* inst, void* track, double time, int depth);
  KLSound* (*renderSound)(KLInstance* inst, void* track, double t0, double t1);
  void (*renderPicFree)(KLInstance* inst, KLPicture* pic);
  int32_t (*requestKeepGet)(KLInstance* inst);
  int (*requestKeepSet)(KLInstance* inst, int32_t value);
};

void KLHostSetRenderEntries(const KLRenderEntries& entries);
// The entries in force; every one null until the render engine registers.
const KLRenderEntries& KLHostRenderEntries();
