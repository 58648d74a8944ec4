// The --l1 METRES option: the incident flight path of NeXus runs whose
// files give none (it replaces one they give, with a warning).
#pragma once
#include <span>
#include <string>
#include <vector>

// The arguments without `--l1 VALUE` (or `--l1=VALUE`), its value into
// `metres` (-1 when not given). Throws FatalError naming the value when it
// is not a number above 0 and finite, or when the option lacks one.
std::vector<std::string> take_l1_option(std::span<const std::string> args, double& metres);
