#pragma once
// Rich-text markup, the stored value of RichText fields, and the text picture
// service that draws such a value into a picture for effects.

#include <QString>

#include <cstdint>

class KLTCharline;
struct KLDataForm;
struct KLDataBlock;
struct KLPicture;

// The markup of the document that starts at `first`.
QString richTextToMarkup(const KLTCharline* first);
// The first line of a new document; null when no font is loaded. The caller
// owns the lines.
KLTCharline* markupToRichText(const QString& markup);

// Draws the RichText value (field, element) into the picture's alpha bytes:
// first baseline at (x, y) times the picture's size, the tallest line `size`
// times its height; a given colour (blue, green, red) is then laid over by
// alpha and the picture made opaque. 1 when drawn; 0, with the picture
// untouched, for a wrong field, an empty text or no font.
int renderRichTextPicture(const KLDataForm* form, KLDataBlock* block, int field, int element,
                          KLPicture* picture, const uint8_t* colour, double x, double y,
                          double size, double angle, double shear);
