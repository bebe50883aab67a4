#pragma once
#include <string>

// The fresh home folder this test process runs with (also in $HOME).
const std::string& tavTestHome();

// "" the first time the running test runs in this process, then "~2", "~3",
// ...: a test that registers names in a process-wide registry appends it, so
// that a repeated run meets none of its earlier entries.
std::string tavRunTag();
