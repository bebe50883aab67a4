#pragma once
#include <string>

// The fresh home folder this test process runs with (also in $HOME).
const std::string& tavTestHome();
