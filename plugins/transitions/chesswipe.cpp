// Chess Wipe: a front crosses the frame twice as fast as the progress, first
// bringing in a chessboard whose odd squares show B, then filling it with B.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDirection = -1;

constexpr SelItem kDirectionItems[] = {
    {"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2}, {"Bottom > Top", 3}};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Selector, &gDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Specifies the position where Vb starts to build up.", kDirectionItems},
};

// Draws spans of single rows as chessboard, A or B. It refers to the caller's frame and must not
// outlive it.
struct Board {
  const Frame& f;
  double l; // squares per pixel: a square is an eighth of the shorter side

  // Columns [x0, x1) of row y as chessboard, r the row coordinate in squares.
  void Chess(int y, double r, int x0, int x1) const
  {
    const size_t row = size_t(y) * f.w;
    const int rowSquare = int(r + 0.5);
    for (int x = x0; x < x1; ++x) {
      // Rounding to the nearest square makes the first one half as wide: with l = 0.125, columns 0
      // to 3 are square 0 and columns 4 to 11 square 1. An odd sum of row and column squares shows
      // B, so neighbours alternate.
      const int square = rowSquare + int(l * x + 0.5);
      f.out[row + x] = (square & 1) ? f.b[row + x] : f.a[row + x];
    }
  }
  void A(int y, int x0, int x1) const { CopyPixels(f.out + size_t(y) * f.w + x0, f.a + size_t(y) * f.w + x0, x1 - x0); }
  void B(int y, int x0, int x1) const { CopyPixels(f.out + size_t(y) * f.w + x0, f.b + size_t(y) * f.w + x0, x1 - x0); }
};

// t runs from 0 to 2w. With w = 100, p = 0.25 puts the board on columns 0 to 49 and A on the rest;
// p = 0.75 puts B on columns 0 to 49 and the board on the rest.
void LeftToRight(const Board& board, int w, int h, double p)
{
  const double t = 2.0 * w * p;
  for (int y = 0; y < h; ++y) {
    // Squares are counted from the last row in memory, the top of the displayed picture.
    const double r = board.l * (h - 1 - y);
    if (t < w) {
      const int front = int(t);
      board.Chess(y, r, 0, front);
      board.A(y, front, w);
    } else {
      const int front = int(t - w);
      board.B(y, 0, front);
      board.Chess(y, r, front, w);
    }
  }
}

// The front starts at the right edge and moves left, but the squares are still counted from column
// 0, so the board itself does not move.
void RightToLeft(const Board& board, int w, int h, double p)
{
  const double t = 2.0 * w * p;
  for (int y = 0; y < h; ++y) {
    const double r = board.l * (h - 1 - y);
    if (t < w) {
      const int front = w - int(t);
      board.A(y, 0, front);
      board.Chess(y, r, front, w);
    } else {
      const int front = w - int(t - w);
      board.Chess(y, r, 0, front);
      board.B(y, front, w);
    }
  }
}

// "Top" is the top of the displayed picture: the last rows in memory.
void TopToBottom(const Board& board, int w, int h, double p)
{
  const double t = 2.0 * h * p;
  if (t < h) {
    // With h = 80 and p = 0.25, e is 60 - 20 = 40, so rows 40 to 79 show the board. Its squares
    // are counted from row 0 and stay in place.
    const int e = h - int(t);
    for (int y = 0; y < h; ++y) {
      if (y < e)
        board.A(y, 0, w);
      else
        board.Chess(y, board.l * y, 0, w);
    }
  } else {
    // Now the squares are counted from the front, so the board travels with it and the row next to
    // B is in row square 0.
    const int front = h - int(t - h);
    for (int y = 0; y < h; ++y) {
      if (y < front)
        board.Chess(y, board.l * (front - 1 - y), 0, w);
      else
        board.B(y, 0, w);
    }
  }
}

void BottomToTop(const Board& board, int w, int h, double p)
{
  const double t = 2.0 * h * p;
  if (t < h) {
    // The squares are counted back from the front, so the board moves along with it.
    const int u = int(t);
    for (int y = 0; y < h; ++y) {
      if (y < u)
        board.Chess(y, board.l * (u - 1 - y), 0, w);
      else
        board.A(y, 0, w);
    }
  } else {
    // At t = h, d is 0 and the row coordinate equals that of the first half with u = h, so the
    // board passes between the halves without a jump.
    const int d = int(t - h);
    for (int y = 0; y < h; ++y) {
      if (y < d)
        board.B(y, 0, w);
      else
        board.Chess(y, board.l * (h - 1 - (y - d)), 0, w);
    }
  }
}

} // namespace

int ChessWipe_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDirection, 0);
  return 1;
}

int ChessWipe_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const int direction = ReadSelector(inst, gDirection);
  // An empty frame ends here, before the division by its shorter side.
  if (f.w == 0 || f.h == 0) return 1;

  // A 720 x 576 frame gives l = 8 / 576, which makes squares of 72 pixels.
  const Board board{f, 8.0 / std::min(f.w, f.h)};
  switch (direction) {
  case 1: RightToLeft(board, f.w, f.h, f.p); break;
  case 2: TopToBottom(board, f.w, f.h, f.p); break;
  case 3: BottomToTop(board, f.w, f.h, f.p); break;
  // Value 0 and values not in the list both run left to right.
  default: LeftToRight(board, f.w, f.h, f.p); break;
  }
  return 1;
}

int ChessWipe_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Wipe/Chess Wipe", "Chess Wipe (TR plug-in SDK effect)",
                                  "Va is wiped out by a chessboard.", ChessWipe_Init, ChessWipe_RenderVideoRT,
                                  kFields});
}
