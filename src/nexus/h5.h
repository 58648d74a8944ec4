// A thin layer over the HDF5 C library: handles that close themselves, and
// the few reads that the NeXus reader needs. The library's own error printing
// is turned off; a failed call shows as an invalid handle or a false result,
// and `h5_error_detail` says what the library said.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <hdf5.h>

namespace h5 {

// One HDF5 identifier, closed with the call that fits its kind.
struct Handle {
  enum Kind : std::uint8_t { none, file, group, dataset, dataspace, datatype, attribute, plist };
  hid_t id = H5I_INVALID_HID;
  Kind kind = none;
  Handle() = default;
  Handle(hid_t i, Kind k) : id(i), kind(i < 0 ? none : k) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : id(o.id), kind(o.kind) { o.id = H5I_INVALID_HID, o.kind = none; }
  Handle& operator=(Handle&& o) noexcept;
  ~Handle();
  bool ok() const { return id >= 0; }
};

// Turn the library's automatic error printing off (once; safe to repeat),
// noting instead whether a failed call lacked memory (memory_lacking).
void quiet();
// The innermost message of the library's error stack, "" when none; the
// stack is cleared.
std::string error_detail();
// A call into the library since quiet() (or the last memory_lacking)
// failed for want of memory, or its error stack tells of such a failure
// now (the stack is left as it is).
bool memory_lacking();

Handle open_file(const std::string& path);
// The name under which open_file (and a direct read of the file) opens
// `path`: the one given by read_file_as, so that the file read is the one
// the job holds open, or `path` itself.
void read_file_as(const std::string& path, const std::string& via);
std::string name_to_open(const std::string& path);
Handle open_group(hid_t loc, const std::string& name);
Handle open_dataset(hid_t loc, const std::string& name);

enum class ObjKind : std::uint8_t { other, group, dataset };
struct Child {
  std::string name;
  ObjKind kind = ObjKind::other;
};
// The links of a group in name order, with what they lead to (a link that
// leads nowhere is `other`). False when the group cannot be listed.
bool children(hid_t group, std::vector<Child>& out);

// A string attribute of an object (fixed or variable length, a scalar or the
// first element of an array); nullopt when absent or not a string.
std::optional<std::string> attr_text(hid_t obj, const char* name);
// True when the attribute is the integer 1 or the text "1" (a dataset's
// `signal` in the older NXdata convention).
bool attr_is_one(hid_t obj, const char* name);
// True when the two names lead to one object of the file (hard links).
bool same_object(hid_t loc_a, const std::string& a, hid_t loc_b, const std::string& b);

// What a dataset holds.
struct Shape {
  std::vector<std::uint64_t> dims;  // empty for a scalar
  H5T_class_t type_class = H5T_NO_CLASS;
  std::size_t type_size = 0;
  bool is_signed = false;
  std::uint64_t elements() const;
};
bool shape(hid_t dataset, Shape& out);
// "int32", "uint16", "float64", "string", ...
std::string type_name(const Shape& s);

// The whole dataset converted to 64-bit reals (numeric types only); false
// when the read fails.
bool read_reals(hid_t dataset, std::vector<double>& out);
// A string dataset's first element (fixed or variable length).
bool read_text(hid_t dataset, std::string& out);

// One block of a dataset of rank 1 to 3 into memory laid out as `mem_rows`
// rows of `mem_stride` elements: the file elements from `start` counting
// `count` (per dimension; the last dimension is the channels) go to the rows
// 0 .. mem_rows - 1 from column `mem_col`. `mem_type` is a native integer
// type. When `range_error` is given, a value that does not fit the memory
// type fails the read and sets it.
// The byte offset in the file of a dataset stored contiguous without
// filters, as 32-bit little-endian integers, holding `bytes` bytes; -1 for
// any other dataset.
std::int64_t contiguous_int32_offset(hid_t dataset, std::uint64_t bytes);

// The rows of a chunk of a dataset stored in chunks of whole rows of 32-bit
// little-endian integers, compressed with deflate alone (the usual NeXus
// form): chunks of `chunk_rows` rows (and of one period, for a leading
// period dimension); 0 for any other dataset. `rank` is the dataset's rank
// and `monitor` true when it has no row dimension.
std::uint64_t deflate_chunk_rows(hid_t dataset, std::size_t rank, bool monitor);
// The stored bytes of the chunk at `offset` (the element offsets of its
// first element) and its filter mask; false when it cannot be read or is
// not stored (a chunk never written).
bool read_chunk(hid_t dataset, const std::vector<std::uint64_t>& offset,
                std::vector<unsigned char>& bytes, std::uint32_t& filter_mask);

// Where the chunk at `offset` (the element offsets of its first element)
// lies in the file: its byte address, its stored size and its filter mask;
// false when it is not stored (a chunk never written) or cannot be found.
bool chunk_place(hid_t dataset, const std::vector<std::uint64_t>& offset, std::uint64_t& addr,
                 std::uint64_t& size, std::uint32_t& filter_mask);

// Events: the byte offset of a dataset stored contiguous without filters,
// little-endian, holding `bytes` bytes; -1 for any other.
std::int64_t contiguous_le_offset(hid_t dataset, std::uint64_t bytes);
// The elements of each chunk of a rank-1 dataset stored in chunks
// compressed with deflate alone, little-endian; 0 for any other.
std::uint64_t deflate_chunk_elements(hid_t dataset);
// Elements start .. start + count - 1 of a rank-1 dataset as `mem_type`.
bool read_range(hid_t dataset, std::uint64_t start, std::uint64_t count, hid_t mem_type,
                void* out);

bool read_block(hid_t dataset, const std::vector<std::uint64_t>& start,
                const std::vector<std::uint64_t>& count, void* mem, std::uint64_t mem_rows,
                std::uint64_t mem_stride, std::uint64_t mem_col, hid_t mem_type,
                bool* range_error);

}  // namespace h5
