#pragma once
// The frame and sound settings a timeline or an export is made with, apart
// from the page that edits them: the built-in preset menu, the image aspect
// choices and the rules that keep the pixel aspect in step with the frame
// size, and the reading of the page's typed values.

#include <cstdint>
#include <string>

struct KLOutputPreset;

struct KLVAPreset {
  char name[128]; // ">" opens a submenu, "<<<" closes it, "---" separates
  int32_t width;
  int32_t height;
  double pixelAspect;
  double imageAspect; // height to width of the displayed picture
  double frameRate;
  int32_t rate;
  int32_t channels;
  int32_t bits;
};

// 44 records, then one with an empty name.
extern const KLVAPreset KLVAPresets[];
constexpr int KLVAPresetCount = 44;

// Values of the image aspect items 1 .. 3; item 0 is "Don't care".
constexpr double KLVAImageAspects[4] = {0, 0.75, 0.642857, 0.5625};

// The item that holds exactly this image aspect; 0 for any other value.
int KLVAImageAspectItem(double imageAspect);
// The pixel aspect a fixed image aspect item gives a frame of w x h; the
// given pixel aspect for item 0 or a frame without size.
double KLVAPixelAspect(int w, int h, int item, double pixelAspect);

// What the page holds, as the user typed it.
struct KLVAInput {
  double width = 0;
  double height = 0;
  double pixelAspect = 1.0;
  int imageAspectItem = 0;
  const char* frameRate = "";
  const char* rate = "";
  const char* channels = "";
  const char* bits = "";
  bool extended = false;
  double step = 1;
  double digits = 1;
  int fields = 0;
};

enum KLVAResult { KLVA_OK = 0, KLVA_BAD_RESOLUTION, KLVA_BAD_PARAMETERS };

// Checks the input and, when it holds, stores it into the record; anything
// else leaves the record as it was. A frame rate that is not above 0 is
// refused like one that does not convert: the rest of the program divides
// by it.
KLVAResult KLVAApply(const KLVAInput& in, KLOutputPreset* record);
// A frame rate as the page shows it: those of the 1000/1001 family as they
// are typed ("29.97", "59.94"), any other as "%g" prints it.
std::string KLVARateText(double fps);
// The message of a refusal ("Invalid Value" box).
const char* KLVAMessage(KLVAResult result);
