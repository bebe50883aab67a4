#pragma once
// The title tool's fonts: one record per TrueType file, measured, drawn into
// the alpha plane of a picture and turned into geometry through FreeType.
// Sizes are points at 120 dpi; glyph boxes and advances come back in 26.6
// pixels; the 16.16 matrix turns and shears every loaded glyph.
//
// Every operation takes the font mutex, so the GUI thread and render threads
// may use the same records and fill the list at the same time.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct FT_FaceRec_;
struct FT_CharMapRec_;
struct FT_Outline_;
struct KLPicture;
struct KLProject;
struct KLGeo;

struct KLTKernPair {
  uint16_t left;
  uint16_t right;
  int16_t value; // font units
};

// A font's kerning pairs hashed by glyph pair: one probe per pair of
// characters however large the table is (markup of megabytes measured
// against a table of thousands of pairs). Where the table holds a pair twice
// the first one counts, as for a walk through the table in its order.
class KLTKernIndex {
public:
  void build(const KLTKernPair* pairs, size_t count);
  void clear();
  bool empty() const { return keys_.empty(); }
  // The pairs of the table it was built from.
  size_t tableSize() const { return tableSize_; }
  int value(uint32_t left, uint32_t right) const;

private:
  std::vector<uint32_t> keys_; // left << 16 | right; kFree where no pair lies
  std::vector<int16_t> values_;
  uint32_t mask_ = 0;
  size_t tableSize_ = 0;
};

struct KLTFont {
  KLTFont* next = nullptr;
  KLTFont* prev = nullptr;
  char path[384] = {};
  char errorText[256] = {};
  char faceName[128] = {};
  uint8_t opened = 0;
  int32_t useCount = 0;
  int32_t lastError = 0;
  FT_FaceRec_* face = nullptr;
  FT_CharMapRec_* charMap = nullptr;
  int32_t matrix[4] = {65536, 0, 0, 65536}; // xx, xy, yx, yy
  // From the font header.
  int32_t unitsPerEm = 0;
  int32_t yMin = 0;
  int32_t yMax = 0;
  KLTKernIndex kern;
  // The character size the face was last set to (26.6), so that a run
  // measured again at its size does not make FreeType scale the face anew.
  long sizeSet = -1;

  explicit KLTFont(const char* fontPath);
  ~KLTFont();
  KLTFont(const KLTFont&) = delete;
  KLTFont& operator=(const KLTFont&) = delete;

  // 1 when open (already or now), 0 on failure with lastError (and for a
  // character map that cannot be loaded errorText) set.
  int open();
  void close();
  // Run metrics in pixels; positions (may be null) get the pen x after each
  // character. 0, or the engine's error, which ends the walk there.
  int measure(double size, double shear, double angle, double* width, double* ascent,
              double* descent, uint8_t kerning, const char16_t* chars, float* positions,
              int count);
  // Draws the run's coverage into the picture's alpha bytes, pen starting at
  // x on baseline y (row 0 at the bottom).
  void draw(KLPicture* picture, double size, double shear, double angle, double x, double y,
            uint8_t kerning, const char16_t* chars, int count);
  // The run's outlines as geometry: into target, or a new "line_" group at
  // (x, y) when target is null; each glyph its own "g_" group when hull is
  // set. Null on failure; objects already made stay in the project.
  KLGeo* buildShapes(KLProject* project, KLGeo* target, double t, uint8_t hull, char* error,
                     double x, double y, double size, uint8_t kerning, const char16_t* chars,
                     int count);

  // A use by a text run: opens the font; the last release closes it.
  void take();
  void release();
};

// Serialises every font operation and the filling of the list.
std::recursive_mutex& KLTFontMutex();

// The process's fonts, newest first; the head is the default font.
KLTFont* KLTFontList();
// Puts a font at the head of the list; the list owns it from then on.
void KLTFontListAdd(KLTFont* font);
// The first font whose face name matches, ignoring case; null for none.
KLTFont* KLTFontFind(const char* faceName);

// Loads every TrueType file under a folder tree into the list; the number
// added.
int KLLoadFonts(const char* folder);
// When the list is empty: the program's "fonts" folder, then the system's;
// the number added, -1 when fonts were loaded already.
int KLLoadStartupFonts();

// Fills xx, xy, yx, yy in 16.16 for a size pair (a, b), shear and angle in
// degrees: a horizontal shear followed by a turn by the angle.
void KLTFontMatrix(double a, double b, double shear, double angle, int32_t matrix[4]);
// 0 and the map when the face has a map of the platform and encoding, -1 when
// none does.
int KLTFindCharMap(FT_FaceRec_* face, int platform, int encoding, FT_CharMapRec_** map);
// The value of the first pair that matches, 0 when none does.
int KLTKernValue(const KLTKernPair* pairs, int count, uint32_t left, uint32_t right);

// Reads the pairs of sub-table 0 of a 'kern' table when it has format 0 and
// version 0; false (and no pairs) for anything else, a table too short for
// what it claims among it.
bool KLTReadKernTable(const uint8_t* table, size_t size, std::vector<KLTKernPair>* pairs);
// The face name held by a name record's bytes: 8-bit text, or the low bytes of
// 16-bit big-endian text; empty for none or 128 bytes and more.
void KLTFaceNameFromRecord(const uint8_t* bytes, size_t length, char faceName[128]);

// One glyph outline as contours of the target, or of a new "g_" group at
// (x, y) when target is null. Points are 26.6 pixels, times scale / 204800.
KLGeo* BuildShape(KLProject* project, KLGeo* target, const FT_Outline_* outline, double x,
                  double y, double scale, double t, char* error);
// A new vertex "v_" at world (x, y) at time t, appended to the contour.
KLGeo* KLTAddVertex(KLProject* project, KLGeo* contour, double t, double x, double y);
