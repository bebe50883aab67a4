#pragma once
// The interface languages: the built-in English texts and one language for
// every translation file "<program word>_<xx>.qm" in the program folder.

#include <QString>

constexpr int KL_LANGUAGE_ROOM = 128; // pointers of the list, its ending null included

// Builds the list: entry 0 is the built-in "EN", then the code of every
// translation file in the program folder, in the order of their names
// without regard to case. A folder that cannot be listed leaves "EN" alone.
// Start-up calls it once, before the preferences are read; a later call
// builds the list anew.
void KLLanguagesScan();

// The list as a null-ended array of two-letter upper-case codes.
const char* const* KLLanguages();
int KLLanguageCount();
// The code at a position; null outside the list.
const char* KLLanguageCode(int index);
// The first position whose code equals the text without regard to case; 0
// (the built-in texts) when none does.
int KLLanguageFind(const char* code);

// The translation file of a position, as it was found in the program folder
// (its name keeps the case it has on the disk); empty for the built-in texts
// and outside the list.
QString KLLanguageFile(int index);
