// The section reader: one file at a time, held whole in memory or read
// piecewise through a stream, and copied out by ranges of 4-byte words,
// unconverted. It knows nothing of the RAW format.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

struct SectionReader {
  std::int64_t max_buffer_size = 4000000;  // "G_MAX_BUFFER_SIZE"
  std::int64_t fopen_buffer_size = 512;    // "G_FOPEN_BUFFER_SIZE"
  bool first_call = true;                  // sizes not yet read from the environment
  std::string file_name;                   // as handed to the system, whole
  std::int64_t file_size = 0;              // bytes; 0 when no file is open
  std::int32_t buffer_option = 0;          // 0 whole file in file_buffer; 1 stream reads
  std::unique_ptr<char[]> file_buffer;
  std::int64_t file_buffer_size = 0;       // bytes; only ever grows
  std::FILE* file_fd = nullptr;
  // A file read on demand is also mapped (private, read-only) where the
  // system can map it, so that its words can be handed out without a copy;
  // nullptr for a file that cannot be mapped (a pipe, a special file).
  const char* file_map = nullptr;
  // The bytes of the buffer that the last open could not have (0: none
  // lacked), for the reason a failed open gives.
  std::int64_t buffer_lacking = 0;
  // Counters of file accesses (for tests): successful opens and word reads.
  std::int64_t opens = 0;
  std::int64_t reads = 0;
};
extern SectionReader section_reader;

// The `ierr` codes of getsect and getsect_view.
namespace sect_error {
constexpr std::int32_t ok = 0;       // the words were copied (or, for a view, found)
constexpr std::int32_t failed = -1;  // the range was refused or the read failed (reported)
}  // namespace sect_error

// Open `name` (trailing blanks dropped, never cut) for getsect;
// 0 on success, 1 on failure (reported). `unit` is ignored.
std::int32_t fastget_init(std::string_view name, const std::int32_t& unit);
// Copy words istart .. istart + ilong - 1 (from 1) into `buffer`, which has
// room for ilong words; ierr sect_error::ok, or sect_error::failed when
// refused or failed (reported).
void getsect(const std::int64_t& istart, const std::int64_t& ilong, void* buffer,
             const std::int32_t& unit, std::int32_t& ierr);
// Where words istart .. istart + ilong - 1 lie in memory, checked and
// refused (sect_error::failed, reported) as getsect checks them: inside
// file_buffer or the file's mapping, valid until the next open. nullptr with
// sect_error::ok when the file is read on demand and not mapped: getsect
// copies them then.
const std::int32_t* getsect_view(const std::int64_t& istart, const std::int64_t& ilong,
                                 std::int32_t& ierr);
// The whole open file in memory (file_buffer or the mapping), or nullptr.
const char* file_in_memory();
// 0 when file_buffer holds at least `size` bytes, 1 when it cannot be allocated.
std::int32_t enlarge_buffer(const std::int64_t& size);
// Number of whole words in the open file.
std::int64_t file_words();
// Close the stream, free the buffer, and read the environment again at the
// next open.
void reset_section_reader();
