// Band Push, Band Slide and Band Wipe: the frame is cut into parallel bands and
// B replaces A band by band, neighbouring bands working in opposite directions.
// The three share fields, defaults and geometry and differ only in what moves.
#include "trcommon.h"
#include "transitions.h"

using namespace kvt;

namespace {

// Push shifts both pictures, Slide shifts only B over a resting A, and Wipe shifts neither and
// moves just the boundary between them.
enum class Move { Push, Slide, Wipe };

struct BandIds {
  int32_t InputA = -1;
  int32_t InputB = -1;
  int32_t TransType = -1;
  int32_t Direction = -1;
  int32_t BandCount = -1;
};

// One set for each effect lets all three share Init and Render. The field declarations below hold
// the addresses of these members, so the sets must stay in place.
BandIds gPush, gSlide, gWipe;

constexpr SelItem kDirectionItems[] = {{"Horizontal", 0}, {"Vertical", 1}};

// The array sits in a struct because a function cannot return a plain array.
struct BandFields {
  FieldDecl fields[5];
};

constexpr BandFields Fields(BandIds& ids)
{
  return {{InputAField(&ids.InputA), InputBField(&ids.InputB), TransTypeField(&ids.TransType),
           {FieldType::Selector, &ids.Direction, "Direction", "Direction", kNoFlags, 0, 0,
            "Specifies whether the bands move horizontal or vertical.", kDirectionItems},
           BandCountField(&ids.BandCount)}};
}

const BandFields kPushFields = Fields(gPush);
const BandFields kSlideFields = Fields(gSlide);
const BandFields kWipeFields = Fields(gWipe);

int Init(KLInstance* inst, const BandIds& ids)
{
  SetLong(inst, ids.TransType, 0);
  SetLong(inst, ids.Direction, 0);
  SetLong(inst, ids.BandCount, 7);
  return 1;
}

// Band edges: band i covers [edge[i], edge[i + 1]), the last band always
// reaching the frame's end however the division rounds.
void BandEdges(int length, int bands, int* edges)
{
  // Length 10 in 4 bands gives a size of 2.5 and the edges 0, 2, 5, 7, 10. With more bands than
  // pixels some bands are empty.
  const double size = double(length) / bands;
  for (int i = 0; i < bands; ++i) edges[i] = int(i * size);
  edges[bands] = length;
}

// Horizontal bands of rows; B enters even bands from the right, odd bands
// from the left.
void RenderRows(const Frame& f, int bands, Move move)
{
  const int w = f.w;
  // The number of pixels in each row that show B: w = 720 and p = 0.25 give 180. p must lie in
  // 0..1, or one of the copy lengths below turns negative.
  const int s = int(w * f.p);
  // One entry more than the largest band count, for the closing edge.
  int edges[kBandCountRange.max + 1];
  BandEdges(f.h, bands, edges);
  for (int i = 0; i < bands; ++i) {
    for (int y = edges[i]; y < edges[i + 1]; ++y) {
      const uint32_t* a = f.a + size_t(y) * w;
      const uint32_t* b = f.b + size_t(y) * w;
      uint32_t* out = f.out + size_t(y) * w;
      if (i % 2 == 0) {
        // With w = 10 and s = 4, Push fills columns 0 to 5 from A's columns 4 to 9, while Slide
        // and Wipe leave A where it is.
        CopyPixels(out, move == Move::Push ? a + s : a, w - s);
        // In the same example columns 6 to 9 show B's columns 0 to 3 as it moves in, or for Wipe
        // B's own columns 6 to 9.
        CopyPixels(out + w - s, move == Move::Wipe ? b + w - s : b, s);
      } else {
        // The mirror case: B's last s columns come in at the left, and only Push moves A to the
        // right.
        CopyPixels(out, move == Move::Wipe ? b : b + w - s, s);
        CopyPixels(out + s, move == Move::Push ? a : a + s, w - s);
      }
    }
  }
}

// Vertical bands of columns; B enters even bands from the bottom row, odd
// bands from the top.
void RenderColumns(const Frame& f, int bands, Move move)
{
  const int w = f.w;
  const int h = f.h;
  const int s = int(h * f.p);
  int edges[kBandCountRange.max + 1];
  BandEdges(w, bands, edges);
  auto rowA = [&](int y) { return f.a + size_t(y) * w; };
  auto rowB = [&](int y) { return f.b + size_t(y) * w; };
  for (int y = 0; y < h; ++y) {
    uint32_t* out = f.out + size_t(y) * w;
    for (int i = 0; i < bands; ++i) {
      const int x0 = edges[i];
      const int x1 = edges[i + 1];
      // Rounding can leave a band without columns.
      if (x0 >= x1) continue;
      const uint32_t* from;
      // With h = 10 and s = 4, row 1 shows B's row 7 when B moves and B's row 1 for Wipe. Row 5
      // shows A's row 1 for Push.
      if (i % 2 == 0) {
        if (y < s)
          from = rowB(move == Move::Wipe ? y : h - s + y);
        else
          from = rowA(move == Move::Push ? y - s : y);
      } else {
        // Here B takes the last s rows. In the same example row 7 shows B's row 1 when B moves,
        // and row 2 shows A's row 6 for Push.
        if (y < h - s)
          from = rowA(move == Move::Push ? y + s : y);
        else
          from = rowB(move == Move::Wipe ? y : y - (h - s));
      }
      // Only the source row varies between bands; the columns keep their place, so x0 offsets both
      // sides.
      CopyPixels(out + x0, from + x0, x1 - x0);
    }
  }
}

int Render(KLInstance* inst, const BandIds& ids, Move move)
{
  Frame f;
  if (!BeginRender(inst, ids.TransType, &f)) return 0;
  // Every selector value other than 1 draws horizontal bands.
  const bool vertical = ReadSelector(inst, ids.Direction) == 1;
  const int bands = ReadLong(inst, ids.BandCount, kBandCountRange);
  if (vertical)
    RenderColumns(f, bands, move);
  else
    RenderRows(f, bands, move);
  return 1;
}

} // namespace

int BandPush_Init(KLInstance* inst) { return Init(inst, gPush); }
int BandSlide_Init(KLInstance* inst) { return Init(inst, gSlide); }
int BandWipe_Init(KLInstance* inst) { return Init(inst, gWipe); }

// These wrappers bind the shared code to one effect's ids and movement, because the callback
// receives nothing but the instance.
int BandPush_RenderVideoRT(KLInstance* inst) { return Render(inst, gPush, Move::Push); }
int BandSlide_RenderVideoRT(KLInstance* inst) { return Render(inst, gSlide, Move::Slide); }
int BandWipe_RenderVideoRT(KLInstance* inst) { return Render(inst, gWipe, Move::Wipe); }

int BandPush_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Push/Band Push", "Band Push (TR plug-in SDK effect)",
                                  "Vb pushes Va bandwise to the side.", BandPush_Init, BandPush_RenderVideoRT,
                                  kPushFields.fields});
}

int BandSlide_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Band Slide", "Band Slide (TR plug-in SDK effect)",
                                  "Vb slides bandwise into Va.", BandSlide_Init, BandSlide_RenderVideoRT,
                                  kSlideFields.fields});
}

int BandWipe_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Wipe/Band Wipe", "Band Wipe (TR plug-in SDK effect)",
                                  "Vb wipes out Va bandwise.", BandWipe_Init, BandWipe_RenderVideoRT,
                                  kWipeFields.fields});
}
