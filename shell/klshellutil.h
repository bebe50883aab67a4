#pragma once
// Small shell functions that many windows share: frame snapping, time texts,
// modifier keys, drawing bottom-up pictures, pictures from XPM texts and
// images, and the hue ramp of colour strips.

#include "sdk/klsdk.h"

#include <QtCore/qnamespace.h>

class QImage;
class QPainter;

// How times are shown: as frame numbers, as timecode or as seconds.
enum KLTimeStyle : int { KLTimeFrames = 0, KLTimeTimecode = 1, KLTimeSeconds = 2 };

// The longest timeline, in seconds.
constexpr double KL_TIMELINE_MAX = 356400.0;

// Room a caller gives KLFormatTime; longer texts are cut.
constexpr int KL_TIME_TEXT = 64;

// Orders a segment and snaps it to whole frames within the longest timeline;
// a segment shorter than a frame becomes one frame long. A frame rate that is
// not above 0 has no frames: the segment is left as it is.
void KLSnapSegment(double& start, double& end, double fps);

// The text of time t in the current timeline's time style and frame rate
// (timecode at 25 fps without a timeline). The buffer holds KL_TIME_TEXT bytes.
char* KLFormatTime(char* buffer, double t);
// The same at an explicit frame rate and style; any other style gives "".
char* KLFormatTimeAs(char* buffer, double t, double fps, int style);

// Modifier keys held now, as button-state bits: Shift 256, Control 512, Alt 1024.
int KLKeyModifiers();
// Those bits for a set of the toolkit's modifiers.
int KLKeyModifierBits(Qt::KeyboardModifiers mods);

// Draws a 32-bit image whose first row in memory is the bottom line, stretched
// into (x, y, width, height); the alpha byte is ignored. Returns the number of
// rows drawn, 0 when nothing was drawn.
int KLDrawPicture(QPainter* painter, int x, int y, int width, int height, const QImage* image);

// A new 32-bit picture from an XPM text array or an image: rows bottom-up,
// alpha 255. Null when the image cannot be read or the picture cannot be made.
KLPicture* KLPictureFromXPM(const char* const* xpm);
KLPicture* KLPictureFromImage(const QImage& image);

// The fully saturated hue for a step of 0 .. 1529, as 8-bit components.
void KLHueToRGB(int step, int& red, int& green, int& blue);
