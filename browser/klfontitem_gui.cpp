/*
 * Labels the list entry while holding the font mutex, since opening and closing change a shared
 * record.
 */
#include "klfontitem_gui.h"

#include "klfont.h"

KLTFontItem::KLTFontItem(KLTFont* font, QListWidget* list) : QListWidgetItem(QString(), list), m_font(font)
{
  if (!font) return;
  std::lock_guard lock(KLTFontMutex());
  if (!font->open()) return;
  setText(QString::fromLatin1(font->faceName));
  if (font->useCount == 0) font->close();
}
