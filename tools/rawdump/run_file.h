// rawdump's run file and its items, read through the RAW library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rawdump {

// Run file names are held in 256 characters, and opened whole, as the job
// opens them.
constexpr std::size_t max_path = 256;

// What ends rawdump with a message: the reason, said on standard error.
struct Failure {
  std::string why;
};
[[noreturn]] void fail(const std::string& why);

// A line of standard output (one blank before it), a real in free format,
// a text up to its used length.
void line(const std::string& s);
std::string real_text(float v);
std::string trim(const std::string& s);

struct RawFile {
  std::string path;  // as given
  std::string name;  // 256 characters, for the library
  std::int64_t words = 0;
  bool nexus = false;  // a NeXus run, read through the NeXus reader
};

// Item counts that must make sense before any table is read ("" when they do).
std::string layout_problem(const RawFile& f);
// Opens the run; a NeXus file that cannot serve as a run throws the
// FatalError of the NeXus reader, anything else unreadable a Failure.
RawFile open_raw(const std::string& path);
// Room enough for any integer or real item of the open file.
std::int32_t item_room();
// An item of the open file; a Failure when it cannot be read.
std::vector<std::int32_t> ints(const RawFile& f, std::string_view item);
std::int32_t int_item(const RawFile& f, std::string_view item);
std::vector<float> reals(const RawFile& f, std::string_view item);
std::vector<std::string> texts(const RawFile& f, std::string_view item);

}  // namespace rawdump
