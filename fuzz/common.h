// What the fuzz targets share: a private working directory, input split into
// the files a stage reads, and a stage run that counts the program's orderly
// ends (StopProgram, FatalError) as a normal outcome.
//
// Every target defines LLVMFuzzerTestOneInput; libFuzzer drives it, and
// replay_main.cpp replays saved inputs through the same function.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// Once per process: standard output of the text component captured (and
// dropped at every input), and the directory "work" in a fresh temporary
// directory as the working directory, all removed when the process ends.
void start();

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every separator line "%%" (the line "%%" between two line
// ends), into at most `n` parts; missing parts are empty.
std::vector<std::string> split_parts(std::string_view text, std::size_t n);

// Create or replace `name` in the working directory with `bytes`; an empty
// name part removes the file instead when `remove_if_empty` is set.
void put_file(const std::string& name, std::string_view bytes, bool remove_if_empty = false);

// Run one stage or job: StopProgram and FatalError end it in order; every
// result file still open is given up and standard output is dropped.
// Anything else escapes and is a finding.
template <class F>
void run_stage(F&& job);

void end_stage();  // give up open files, drop standard output

}  // namespace fuzz

#include "text/fail.h"

template <class F>
void fuzz::run_stage(F&& job) {
  try {
    job();
  } catch (const StopProgram&) {
  } catch (const FatalError&) {
  }
  end_stage();
}
