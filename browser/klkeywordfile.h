#pragma once
// The keyword file: the Keyword Search tab's buttons as a plain sequence of
// button chunks (0xCB05), each holding its caption, its keywords and its
// child buttons. The reader and writer work on plain records so that they
// need no display; the tab turns the records into buttons and back.

#include <QString>

#include <cstdint>
#include <cstdio>
#include <vector>

enum : uint16_t { KL_CHUNK_KEYWORD_BUTTON = 0xCB05 };

struct KLKeywordButton {
  QString caption;
  QString keywords;  // words separated by blanks
  std::vector<KLKeywordButton> children;
};

// The button chunk with its subtree: without a file its size, else 1 when
// every byte was written and 0 on a failed write.
int64_t KLKeywordButtonWrite(FILE* f, const KLKeywordButton& button);

// Whether a button with these keywords is on for the search text: always
// when it has none, else when every blank-separated word, taken as a
// case-insensitive regular expression, is found in the text. A word that is
// no valid expression is found nowhere.
bool KLKeywordsMatch(const QString& keywords, const QString& text);

// Reads one button chunk at the current position and appends the button to
// `into` as soon as its caption and keywords are read, so that a chunk cut
// short keeps what was read of it. 1 when the chunk was read completely; 0
// when it is no button chunk, is damaged or ends early (the file is then
// left at an unspecified position).
int KLKeywordButtonRead(FILE* f, std::vector<KLKeywordButton>* into);

// Top-level buttons one after the other until one does not read completely
// (the end of the file ends it this way). The number of complete top-level
// buttons; what was read of an incomplete one stays in `into`.
int KLKeywordButtonsRead(FILE* f, std::vector<KLKeywordButton>* into);

// The file at path, with the log lines of loading: the number of complete
// top-level buttons, 0 when the file does not open. whole, when given, tells
// whether every byte of the file belonged to a complete button.
int KLKeywordFileLoad(const char* path, std::vector<KLKeywordButton>* into, bool* whole = nullptr);
// Writes the buttons beside the path and renames the result over it only
// when everything was written. The bytes written; 0 on failure, when the old
// file is kept, and for an empty list, which leaves an empty file.
int64_t KLKeywordFileSave(const char* path, const std::vector<KLKeywordButton>& buttons);
