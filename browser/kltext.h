#pragma once
// The title tool's styled text: a document is a list of lines, each line a
// chain of runs of 16-bit characters sharing font, size and writing
// direction. Runs keep each character's pen position and selection flag;
// lines keep alignment, advance and their measured box.

#include <QObject>
#include <QString>

#include <cstdint>

struct KLTFont;
struct KLPicture;

struct KLTRun {
  KLTRun* next = nullptr;
  KLTRun* prev = nullptr;
  uint8_t kerning = 1;
  uint32_t length = 0;
  uint32_t capacity = 0;
  char16_t* chars = nullptr;
  float* positions = nullptr;
  uint8_t* selected = nullptr;
  KLTFont* m_font = nullptr;
  int32_t direction = 0; // QChar::Direction
  double size = 32.0;
  double x = 0;
  double y = 0;
  double width = 0;
  double ascent = 0;
  double descent = 0;

  // Takes one use of the font (may be null); a null text leaves the run empty.
  KLTRun(KLTFont* font, const QString& text, int32_t direction);
  ~KLTRun();
  KLTRun(const KLTRun&) = delete;
  KLTRun& operator=(const KLTRun&) = delete;

  void reserve(uint32_t n);
  void setText(const QString& text);
  // Without measureNow the caller measures the run once it is complete.
  void insertChar(uint32_t index, char16_t c, bool replace, bool measureNow = true);
  void removeChar(uint32_t index);
  void setFont(KLTFont* font);
  KLTFont* font() const { return m_font; }
  void measure();
  // Moves the characters from index on into a new run linked after this one.
  // With makeGap the result is the empty run at the split point.
  KLTRun* split(uint32_t index, bool makeGap, bool measureNow = true);
  // Appends this run to `previous` and destroys this run.
  void mergeInto(KLTRun* previous);
  int countSelected(int* first, int* last) const;
  bool setSelected(uint32_t index, bool flag);
  void selectAll(bool flag);
  QString text() const;
  // Draws the run with its pen at (x + run x, baseline + run y) into the
  // picture's alpha bytes and inverts the cells of its selected characters.
  void draw(KLPicture* picture, double x, double baseline, double shear, double angle);
};

// Right-to-left values of QChar::Direction: R, AL, RLE, RLO.
bool KLTIsRightToLeft(int32_t direction);

class KLTCharline : public QObject {
  Q_OBJECT
public:
  // One empty run of the default font (the head of the font list).
  KLTCharline();
  ~KLTCharline() override;

  KLTCharline* next = nullptr;
  KLTCharline* prev = nullptr;
  KLTRun* runs = nullptr;
  double xShift = 0;
  double baseline = 0;
  double width = 0;
  double ascent = 0;
  double descent = 0;
  double advance = 24.0;
  int32_t alignment = 0; // 0 left, 1 right, 2 center

  KLTRun* findRun(uint32_t index, uint32_t* offset) const;
  void unlink(KLTCharline** first, KLTCharline** current);
  uint32_t length() const;
  double caretX(uint32_t index) const;
  bool isSelected(uint32_t index) const;
  bool setSelected(uint32_t index, bool flag);
  int countSelected(int* first, int* last) const;
  void selectAll(bool flag);
  void updateMetrics();
  void normalize();
  // 1 when the caret moves past the new character, 0 for a right-to-left one.
  // A null font or a size of 0 or less keeps the run's.
  int insertChar(uint32_t index, char16_t c, bool replace, KLTFont* font, double size);
  // As insertChar, but any size but 0 is a style of its own (negative sizes
  // turn a run and must not be merged into an upright one), and the runs are
  // left unmeasured: a reader inserting a whole text calls finish() after it,
  // so that its work grows with the text, not with its square.
  int insertStyled(uint32_t index, char16_t c, KLTFont* font, double size);
  // Measures every run, then normalises.
  void finish();
  void removeChar(uint32_t index);
  void appendLine(KLTCharline* target);
  KLTCharline* splitAt(uint32_t index);
  void setStyle(bool all, KLTFont* font, double size);
  void removeRun(KLTRun* run);

signals:
  void textChanged();

private:
  explicit KLTCharline(KLTRun* first);
  // Where a reader's last insertion went (run and the index of its first
  // character), so that inserting a long text does not walk every run again.
  KLTRun* findFromHint(uint32_t index, uint32_t* offset);
  KLTRun* m_hint = nullptr;
  uint32_t m_hintStart = 0;
  int insert(uint32_t index, char16_t c, bool replace, KLTFont* font, double size, bool styled);
};

// Lays the document out from origin (x, y): alignment within the widest line,
// each line's baseline one advance below the previous one (y grows upward).
// The widest line's width.
double KLTLayout(KLTCharline* first, double x, double y);
// Deletes a whole document.
void KLTFreeLines(KLTCharline* first);
