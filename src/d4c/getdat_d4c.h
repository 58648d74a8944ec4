#pragma once
#include <string>

// Counts of one D4C run file (its 256-character path) into the block buffer.
void getdat_d4c(const std::string& path);
