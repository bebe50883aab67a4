#pragma once
// A font list box entry: shows the face name of its font.

#include <QListWidgetItem>

struct KLTFont;

class KLTFontItem : public QListWidgetItem {
public:
  // Opens the font to read its name; a font no run uses is closed again. An
  // entry whose font cannot be opened keeps an empty text.
  explicit KLTFontItem(KLTFont* font, QListWidget* list = nullptr);
  KLTFont* font() const { return m_font; }

private:
  KLTFont* m_font;
};
