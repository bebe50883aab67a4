#pragma once
// A stand-in mouse pointer: the widgets read and move this point instead of
// the toolkit's cursor, which the offscreen platform cannot move.
#include "widgets/klpointer_gui.h"

struct FakePointer {
  static inline QPoint at;
  static inline int moves = 0;
  KLPointer hooks{[] { return at; }, [](const QPoint& p) {
                    at = p;
                    ++moves;
                  }};
  FakePointer()
  {
    at = QPoint();
    moves = 0;
    KLPointerSet(&hooks);
  }
  ~FakePointer() { KLPointerSet(nullptr); }
};
