#pragma once
#include <string>

// The fallback name of a file that cannot be opened under its own name: the
// fallback prefix in front of the name, cut to 256 characters. Prints both.
std::string convertfilename(const std::string& name);
