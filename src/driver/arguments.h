// The program's arguments.
#pragma once
#include <span>
#include <string>
#include <string_view>

// --help and --version answer on standard output and give the status (0, or
// 2 when it cannot be written); --tof-bins LOW,STEP,HIGH (or
// --tof-bins=...) puts its text in `bins`; anything else is a usage error
// said on standard error (2). None of them reads or writes a file. -1: run
// the job.
int answer_arguments(std::span<const std::string> args, std::string_view version,
                     std::string& bins);
