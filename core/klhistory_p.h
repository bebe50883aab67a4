#pragma once
// Pieces of the history shared with its tests and fuzz target.

#include <cstdint>
#include <string>
#include <vector>

namespace klhistory {

// One history found among step file names: its three letters and the
// number of its newest step.
struct Found {
  std::string letters;
  int32_t newest = 0;
};

// Groups step file names (sorted by name) into histories the way recovery
// walks them: a history starts at the first name not yet taken, and takes
// the names after it with the same letters until a step name with other
// letters comes. Names that are no step file names are passed over.
std::vector<Found> groupHistories(const std::vector<std::string>& names);

// Whether a live process (this one included) holds the lock of the history
// with these letters in the folder.
bool historyHeld(const std::string& folder, const std::string& letters);

} // namespace klhistory
