/*
 * Wraps the HDF5 C library for reading: files, groups and datasets open as handles that close
 * themselves, and on them work functions that list links, read attributes and values, or tell
 * where and how the stored bytes lie. Failures come back as return values (false, no value, -1, 0
 * or a handle that is not ok), while the reason stays on the library's error stack until
 * error_detail takes it and clears the stack. quiet puts in a failure hook that notes a want of
 * memory in a shared flag, and memory_lacking hands that note out once. read_file_as must come
 * before the open_file it is meant to redirect.
 */
#include "nexus/h5.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace h5 {

// The old id moves into a local handle, whose destructor closes it at the end of the block, and
// the source is emptied so that one handle alone closes the new id. Without the test for
// self-assignment the id would be moved out and closed, leaving this handle empty.
Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Handle gone(std::move(*this));
    id = o.id;
    kind = o.kind;
    o.id = H5I_INVALID_HID;
    o.kind = none;
  }
  return *this;
}

Handle::~Handle() {
  // A failed open leaves a negative id, which needs no close. The kind picks the close call, as
  // the library has one for each sort of object; an id of kind none is not closed.
  if (id < 0) return;
  switch (kind) {
    case file: H5Fclose(id); break;
    case group: H5Gclose(id); break;
    case dataset: H5Dclose(id); break;
    case dataspace: H5Sclose(id); break;
    case datatype: H5Tclose(id); break;
    case attribute: H5Aclose(id); break;
    case plist: H5Pclose(id); break;
    case none: break;
  }
}

namespace {

// Set when a call into the library failed for want of memory, until the
// next quiet() or memory_lacking(): the failure may have been passed over
// (a listing that came back short), and what the reader then refuses is
// no fault of the file.
std::atomic<bool> g_lacked{false};
herr_t note_allocation(unsigned, const H5E_error2_t* e, void* data);
// Called by the library whenever one of its calls fails, with the stack of that failure. The stack
// is only walked, not cleared, so error_detail can still read it afterwards.
herr_t on_failure(hid_t stack, void*) {
  bool lacking = false;
  H5Ewalk2(stack, H5E_WALK_DOWNWARD, note_allocation, &lacking);
  // The flag is only raised here: a later failure of another sort must not wipe out a note that
  // nobody has read yet.
  if (lacking) g_lacked.store(true);
  return 0;
}

}  // namespace

// Replaces the library's own printing of errors by the hook above. It also drops an earlier note
// of lacking memory, so it belongs before a read, not between a failure and memory_lacking.
void quiet() {
  H5Eset_auto2(H5E_DEFAULT, on_failure, nullptr);
  g_lacked.store(false);
}

namespace {

// The walk of the error stack keeps its last (innermost) description.
herr_t keep_innermost(unsigned, const H5E_error2_t* e, void* data) {
  // A downward walk goes from the called function to the place of the failure, so each description
  // overwrites the one before and the deepest remains. An entry without a description leaves the
  // text as it was. data must point to a std::string.
  if (e != nullptr && e->desc != nullptr) *static_cast<std::string*>(data) = e->desc;
  return 0;
}

}  // namespace

namespace {
herr_t note_allocation(unsigned, const H5E_error2_t* e, void* data) {
  // Either the major class (resources) or one of two minor codes is enough. The bool behind data
  // is set but not reset, so a walk must start with it false.
  if (e != nullptr && (e->maj_num == H5E_RESOURCE || e->min_num == H5E_CANTALLOC ||
                       e->min_num == H5E_NOSPACE))
    *static_cast<bool*>(data) = true;
  return 0;
}
}  // namespace

// Looks at the current error stack as well as the flag, which covers a failure that came before
// quiet put the hook in.
bool memory_lacking() {
  bool lacking = false;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, note_allocation, &lacking);
  // The exchange stands first so that it runs in either case; behind the || a true lacking would
  // skip it and leave the old note for the next caller.
  return g_lacked.exchange(false) || lacking;
}

// Reading uses the detail up: the stack is cleared so that an old reason is not reported for a
// later failure, and a second call in a row gives an empty text.
std::string error_detail() {
  std::string detail;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, keep_innermost, &detail);
  H5Eclear2(H5E_DEFAULT);
  return detail;
}

namespace {
std::string g_path, g_via;  // the last read_file_as
}  // namespace

// There is room for one redirection; a further call replaces the last.
void read_file_as(const std::string& path, const std::string& via) {
  g_path = path;
  g_via = via;
}

// The paths are compared as text, so another spelling of the same file is opened under its own
// name.
std::string name_to_open(const std::string& path) {
  return path == g_path && !g_via.empty() ? g_via : path;
}

Handle open_file(const std::string& path_in) {
  const std::string path = name_to_open(path_in);
  Handle fapl(H5Pcreate(H5P_FILE_ACCESS), Handle::plist);
  // Every object of the file closes with it.
  if (fapl.ok()) H5Pset_fclose_degree(fapl.id, H5F_CLOSE_STRONG);
  // Should the property list fail, the file still opens with the defaults, but without the strong
  // close. With it, ids of objects left open turn invalid once the file closes, so handles into a
  // file should go before the file's own.
  return Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.ok() ? fapl.id : H5P_DEFAULT),
                Handle::file);
}

Handle open_group(hid_t loc, const std::string& name) {
  return Handle(H5Gopen2(loc, name.c_str(), H5P_DEFAULT), Handle::group);
}

Handle open_dataset(hid_t loc, const std::string& name) {
  return Handle(H5Dopen2(loc, name.c_str(), H5P_DEFAULT), Handle::dataset);
}

// Lists the links in order of name. After a false, out may hold the children found before the
// failure.
bool children(hid_t group, std::vector<Child>& out) {
  out.clear();
  H5G_info_t info;
  if (H5Gget_info(group, &info) < 0) return false;
  if (info.nlinks > (1u << 16)) return false;  // far more than any NeXus group holds
  char buf[256];
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    // The returned length is that of the whole name without its terminator, even when the buffer
    // cut it. A name of 255 characters fits the 256 bytes; one of 256 does not and is read again
    // below.
    ssize_t len = H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, buf, sizeof buf,
                                     H5P_DEFAULT);
    if (len < 0) return false;
    std::string name;
    if (static_cast<std::size_t>(len) < sizeof buf) {
      name.assign(buf, static_cast<std::size_t>(len));
    } else {
      // One byte more than the name for the terminator, which the library writes and the resize
      // then drops.
      name.assign(static_cast<std::size_t>(len) + 1, '\0');
      if (H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(),
                             H5P_DEFAULT) < 0)
        return false;
      name.resize(static_cast<std::size_t>(len));
    }
    Child c{name, ObjKind::other};
    // A dangling soft or external link leads nowhere: it is listed as other.
    H5O_info_t oi;
    if (H5Oget_info_by_idx2(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, &oi, H5O_INFO_BASIC,
                            H5P_DEFAULT) >= 0) {
      if (oi.type == H5O_TYPE_GROUP) c.kind = ObjKind::group;
      if (oi.type == H5O_TYPE_DATASET) c.kind = ObjKind::dataset;
    }
    // A link that leads nowhere is no failure of the listing, so its error must not stay behind
    // for error_detail to report.
    H5Eclear2(H5E_DEFAULT);
    out.push_back(std::move(c));
  }
  return true;
}

namespace {

// The first string of an attribute or dataset of string type `type` read
// from `obj` through `read` (H5Aread or H5Dread).
bool first_string(hid_t type, hid_t space, bool is_attr, hid_t obj, std::string& out) {
  // Texts are short: a name, a unit, a title. An array of them or a long one
  // is not read (a damaged size would cost any amount of memory).
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  // Below 1 covers both an empty dataspace and a failed call. With the limit on the string size
  // further down, the fixed-length buffer is at most 1024 x 65536 bytes, 64 MiB.
  if (n < 1 || n > 1024) return false;
  if (H5Tis_variable_str(type) > 0) {
    Handle mem(H5Tcopy(H5T_C_S1), Handle::datatype);
    if (!mem.ok() || H5Tset_size(mem.id, H5T_VARIABLE) < 0) return false;
    // The character set is copied from the stored type so that the read asks for no conversion
    // between sets.
    H5Tset_cset(mem.id, H5Tget_cset(type));
    std::vector<char*> v(static_cast<std::size_t>(n), nullptr);
    const herr_t st = is_attr ? H5Aread(obj, mem.id, v.data())
                              : H5Dread(obj, mem.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    if (st < 0) return false;
    // The read fills a pointer for each element, though only the first text is wanted. It has to
    // be copied before the reclaim below frees the library's strings, and a null pointer counts as
    // an empty text.
    out = v[0] != nullptr ? std::string(v[0]) : std::string();
    H5Dvlen_reclaim(mem.id, space, H5P_DEFAULT, v.data());
    return true;
  }
  const std::size_t size = H5Tget_size(type);
  if (size == 0 || size > (1u << 16)) return false;
  Handle mem(H5Tcopy(H5T_C_S1), Handle::datatype);
  if (!mem.ok() || H5Tset_size(mem.id, size) < 0) return false;
  // With null padding a text may fill the whole width: four characters stored in a size of 4 all
  // arrive, where a null-terminated type would give up the last one to the terminator.
  H5Tset_strpad(mem.id, H5T_STR_NULLPAD);
  std::vector<char> buf(size * static_cast<std::size_t>(n), '\0');
  const herr_t st = is_attr ? H5Aread(obj, mem.id, buf.data())
                            : H5Dread(obj, mem.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data());
  if (st < 0) return false;
  // Takes the bytes of the first string alone, then cuts at the first null and drops trailing
  // blanks: both "us" followed by two nulls and "us" followed by two blanks end as "us".
  out.assign(buf.data(), size);
  const std::size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  // Fixed-length strings padded with blanks keep no padding.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return true;
}

}  // namespace

// Gives no value for an attribute that is absent, not a string, or unreadable. Existence is asked
// first, since opening an absent attribute would count as a library failure.
std::optional<std::string> attr_text(hid_t obj, const char* name) {
  if (H5Aexists(obj, name) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  Handle a(H5Aopen(obj, name, H5P_DEFAULT), Handle::attribute);
  if (!a.ok()) return std::nullopt;
  Handle type(H5Aget_type(a.id), Handle::datatype);
  Handle space(H5Aget_space(a.id), Handle::dataspace);
  if (!type.ok() || !space.ok() || H5Tget_class(type.id) != H5T_STRING) return std::nullopt;
  std::string s;
  if (!first_string(type.id, space.id, true, a.id, s)) return std::nullopt;
  return s;
}

bool same_object(hid_t loc_a, const std::string& a, hid_t loc_b, const std::string& b) {
  H5O_info_t ia, ib;
  if (H5Oget_info_by_name2(loc_a, a.c_str(), &ia, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
      H5Oget_info_by_name2(loc_b, b.c_str(), &ib, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  // Two names mean one object when the file number and the object's address both agree, so hard
  // links and soft links to it compare equal. The address alone could coincide between two files.
  return ia.fileno == ib.fileno && ia.addr == ib.addr;
}

// Accepts the attribute as text or as an integer, since attr_text gives no value for an integer
// one and control then falls through to the numeric read.
bool attr_is_one(hid_t obj, const char* name) {
  if (H5Aexists(obj, name) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  if (const std::optional<std::string> t = attr_text(obj, name)) {
    std::string v = *t;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
    // Only trailing blanks and nulls are forgiven: "1 " matches, " 1", "01" and "1.0" do not.
    return v == "1";
  }
  Handle a(H5Aopen(obj, name, H5P_DEFAULT), Handle::attribute);
  // When the attribute did not open, -1 stands in for the type and space ids, so no library call
  // is made on a bad id and the test below fails.
  Handle type(a.ok() ? H5Aget_type(a.id) : -1, Handle::datatype);
  Handle space(a.ok() ? H5Aget_space(a.id) : -1, Handle::dataspace);
  if (!type.ok() || !space.ok() || H5Tget_class(type.id) != H5T_INTEGER ||
      H5Sget_simple_extent_npoints(space.id) != 1)
    return false;
  // The library converts whatever integer width is stored, so one read serves them all.
  long long v = 0;
  return H5Aread(a.id, H5T_NATIVE_LLONG, &v) >= 0 && v == 1;
}

// A scalar has no dimensions and counts as one element, as the product starts at 1.
std::uint64_t Shape::elements() const {
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) {
    // Saturates instead of wrapping round: for 2^40 x 2^40 the second step finds 2^40 above
    // UINT64_MAX / 2^40 = 2^24 - 1 and returns UINT64_MAX. The test for zero guards the division.
    if (d != 0 && n > UINT64_MAX / d) return UINT64_MAX;
    n *= d;
  }
  return n;
}

bool shape(hid_t dataset, Shape& out) {
  out = Shape();
  Handle space(H5Dget_space(dataset), Handle::dataspace);
  Handle type(H5Dget_type(dataset), Handle::datatype);
  if (!space.ok() || !type.ok()) return false;
  const int rank = H5Sget_simple_extent_ndims(space.id);
  // 32 is the most dimensions the library allows. Rank 0, a scalar, is valid and leaves dims
  // empty.
  if (rank < 0 || rank > 32) return false;
  std::vector<hsize_t> d(static_cast<std::size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space.id, d.data(), nullptr) < 0) return false;
  out.dims.assign(d.begin(), d.end());
  out.type_class = H5Tget_class(type.id);
  out.type_size = H5Tget_size(type.id);
  // The sign is asked of integers alone, because the call fails for other classes.
  if (out.type_class == H5T_INTEGER) out.is_signed = H5Tget_sign(type.id) == H5T_SGN_2;
  return true;
}

std::string type_name(const Shape& s) {
  // The size is in bytes: a signed integer of size 4 is named int32.
  const std::string bits = std::to_string(8 * s.type_size);
  switch (s.type_class) {
    case H5T_INTEGER: return (s.is_signed ? "int" : "uint") + bits;
    case H5T_FLOAT: return "float" + bits;
    case H5T_STRING: return "string";
    case H5T_COMPOUND: return "compound";
    case H5T_ENUM: return "enum";
    default: return "non-numeric";
  }
}

namespace {

// The values of a numeric dataset in its own native type, widened to `T`
// here: a read in the file's own type needs no conversion buffer, which the
// library would otherwise allocate (1 MB, cleared) for every read.
template <class T, class From>
bool widen(hid_t dataset, hid_t mem, std::size_t n, std::vector<T>& out) {
  // From must be the C type that mem describes, as the library writes n values of mem into this
  // buffer. It exists alongside out for a while: a million 32-bit integers widened to doubles take
  // 4 MB plus 8 MB.
  std::vector<From> v(n);
  if (H5Dread(dataset, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) return false;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(v[i]);
  return true;
}

// Picks the native type by class and size and hands over to widen. mem_fallback must be the native
// type of T, because the last read writes straight into out.
template <class T>
bool read_widened(hid_t dataset, const Shape& s, hid_t mem_fallback, std::vector<T>& out) {
  const std::size_t n = static_cast<std::size_t>(s.elements());
  out.assign(n, T(0));
  // An empty dataset succeeds with an empty vector and no read.
  if (n == 0) return true;
  if (s.type_class == H5T_FLOAT) {
    if (s.type_size == 4) return widen<T, float>(dataset, H5T_NATIVE_FLOAT, n, out);
    if (s.type_size == 8) return widen<T, double>(dataset, H5T_NATIVE_DOUBLE, n, out);
  } else if (s.type_class == H5T_INTEGER) {
    switch (s.type_size) {
      case 1: return s.is_signed ? widen<T, std::int8_t>(dataset, H5T_NATIVE_INT8, n, out)
                                 : widen<T, std::uint8_t>(dataset, H5T_NATIVE_UINT8, n, out);
      case 2: return s.is_signed ? widen<T, std::int16_t>(dataset, H5T_NATIVE_INT16, n, out)
                                 : widen<T, std::uint16_t>(dataset, H5T_NATIVE_UINT16, n, out);
      case 4: return s.is_signed ? widen<T, std::int32_t>(dataset, H5T_NATIVE_INT32, n, out)
                                 : widen<T, std::uint32_t>(dataset, H5T_NATIVE_UINT32, n, out);
      case 8: return s.is_signed ? widen<T, std::int64_t>(dataset, H5T_NATIVE_INT64, n, out)
                                 : widen<T, std::uint64_t>(dataset, H5T_NATIVE_UINT64, n, out);
      default: break;
    }
  }
  // Reached for sizes without a case above, such as 2-byte floats, which the library converts
  // itself.
  return H5Dread(dataset, mem_fallback, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) >= 0;
}

}  // namespace

bool read_reals(hid_t dataset, std::vector<double>& out) {
  Shape s;
  // Strings, compounds and enumerations are turned away here, before their elements are sized or
  // read.
  if (!shape(dataset, s) || (s.type_class != H5T_INTEGER && s.type_class != H5T_FLOAT))
    return false;
  return read_widened(dataset, s, H5T_NATIVE_DOUBLE, out);
}

bool read_text(hid_t dataset, std::string& out) {
  Handle type(H5Dget_type(dataset), Handle::datatype);
  Handle space(H5Dget_space(dataset), Handle::dataspace);
  if (!type.ok() || !space.ok() || H5Tget_class(type.id) != H5T_STRING) return false;
  return first_string(type.id, space.id, false, dataset, out);
}

// Gives the place in the file of a dataset whose raw bytes are already an array of 4-byte
// little-endian integers, or -1 for any other. The sign is not looked at, so unsigned values pass
// too and the caller has to know which it has.
std::int64_t contiguous_int32_offset(hid_t dataset, std::uint64_t bytes) {
  Handle dcpl(H5Dget_create_plist(dataset), Handle::plist);
  Handle type(H5Dget_type(dataset), Handle::datatype);
  if (!dcpl.ok() || !type.ok()) return -1;
  if (H5Pget_layout(dcpl.id) != H5D_CONTIGUOUS || H5Pget_nfilters(dcpl.id) != 0) return -1;
  if (H5Tget_class(type.id) != H5T_INTEGER || H5Tget_size(type.id) != 4 ||
      H5Tget_order(type.id) != H5T_ORDER_LE)
    return -1;
  // The allotted storage has to be just what the caller expects, 4000 bytes for 1000 values; a
  // dataset whose storage was never allotted fails here.
  if (H5Dget_storage_size(dataset) != bytes) return -1;
  const haddr_t at = H5Dget_offset(dataset);
  H5Eclear2(H5E_DEFAULT);
  // The offset is returned signed, with -1 for a refusal, so an address beyond INT64_MAX cannot be
  // expressed.
  if (at == HADDR_UNDEF || at > static_cast<haddr_t>(INT64_MAX)) return -1;
  return static_cast<std::int64_t>(at);
}

// Returns how many rows a chunk holds when each chunk is a deflate stream of whole rows of one
// period, and 0 when the layout is anything else.
std::uint64_t deflate_chunk_rows(hid_t dataset, std::size_t rank, bool monitor) {
  Handle dcpl(H5Dget_create_plist(dataset), Handle::plist);
  Handle type(H5Dget_type(dataset), Handle::datatype);
  if (!dcpl.ok() || !type.ok() || rank < 1 || rank > 3) return 0;
  // Exactly one filter: a second one, such as shuffle, would leave the inflated bytes in another
  // order than the values.
  if (H5Pget_layout(dcpl.id) != H5D_CHUNKED || H5Pget_nfilters(dcpl.id) != 1) return 0;
  unsigned flags = 0;
  std::size_t nelmts = 0;
  unsigned values[8];
  // Going in, this is the room in values; the library replaces it by the number of parameters the
  // filter has.
  nelmts = 8;
  unsigned config = 0;
  if (H5Pget_filter2(dcpl.id, 0, &flags, &nelmts, values, 0, nullptr, &config) !=
      H5Z_FILTER_DEFLATE)
    return 0;
  if (H5Tget_class(type.id) != H5T_INTEGER || H5Tget_size(type.id) != 4 ||
      H5Tget_order(type.id) != H5T_ORDER_LE)
    return 0;
  hsize_t chunk[3] = {0, 0, 0};
  if (H5Pget_chunk(dcpl.id, static_cast<int>(rank), chunk) != static_cast<int>(rank)) return 0;
  Shape s;
  if (!shape(dataset, s) || s.dims.size() != rank) return 0;
  // Whole rows (the channels), one period at a time.
  if (chunk[rank - 1] != s.dims[rank - 1]) return 0;
  // For detectors the row dimension is the last but one, so their rank must be at least 2. Chunks
  // of [1, 64, 2000] in a dataset of [4, 1024, 2000] give 64 rows. For a monitor no dimension
  // matches, so each one before the channels must have a chunk size of 1.
  const std::size_t row_dim = monitor ? rank : rank - 2;  // rank: none
  for (std::size_t d = 0; d + 1 < rank; ++d)
    if (d != row_dim && chunk[d] != 1) return 0;
  const std::uint64_t rows = monitor ? 1 : chunk[row_dim];
  return rows > 0 && rows <= (1u << 20) ? rows : 0;
}

// The counterpart of contiguous_int32_offset for elements of other types: neither class nor size
// is tested, so the caller must know the type and pass bytes as elements times size.
std::int64_t contiguous_le_offset(hid_t dataset, std::uint64_t bytes) {
  Handle dcpl(H5Dget_create_plist(dataset), Handle::plist);
  Handle type(H5Dget_type(dataset), Handle::datatype);
  if (!dcpl.ok() || !type.ok()) return -1;
  if (H5Pget_layout(dcpl.id) != H5D_CONTIGUOUS || H5Pget_nfilters(dcpl.id) != 0) return -1;
  if (H5Tget_order(type.id) != H5T_ORDER_LE) return -1;
  if (bytes == 0 || H5Dget_storage_size(dataset) != bytes) return -1;
  const haddr_t at = H5Dget_offset(dataset);
  H5Eclear2(H5E_DEFAULT);
  if (at == HADDR_UNDEF || at > static_cast<haddr_t>(INT64_MAX)) return -1;
  return static_cast<std::int64_t>(at);
}

// The same question as deflate_chunk_rows for a list of one dimension, answered in elements per
// chunk. The element size is not tested and remains the caller's concern.
std::uint64_t deflate_chunk_elements(hid_t dataset) {
  Handle dcpl(H5Dget_create_plist(dataset), Handle::plist);
  Handle type(H5Dget_type(dataset), Handle::datatype);
  if (!dcpl.ok() || !type.ok()) return 0;
  if (H5Pget_layout(dcpl.id) != H5D_CHUNKED || H5Pget_nfilters(dcpl.id) != 1) return 0;
  unsigned flags = 0, values[8], config = 0;
  std::size_t nelmts = 8;
  if (H5Pget_filter2(dcpl.id, 0, &flags, &nelmts, values, 0, nullptr, &config) !=
      H5Z_FILTER_DEFLATE)
    return 0;
  if (H5Tget_order(type.id) != H5T_ORDER_LE) return 0;
  hsize_t chunk = 0;
  // The call returns the rank of the chunks, so a dataset of more dimensions is refused by this
  // comparison.
  if (H5Pget_chunk(dcpl.id, 1, &chunk) != 1) return 0;
  return chunk > 0 && chunk <= (1u << 26) ? chunk : 0;
}

// Reads count elements from start of a dataset of one dimension; out must have room for count
// values of mem_type. A count of 0 succeeds without touching the library or out.
bool read_range(hid_t dataset, std::uint64_t start, std::uint64_t count, hid_t mem_type,
                void* out) {
  if (count == 0) return true;
  Handle fspace(H5Dget_space(dataset), Handle::dataspace);
  if (!fspace.ok()) return false;
  const hsize_t st = start, ct = count;
  if (H5Sselect_hyperslab(fspace.id, H5S_SELECT_SET, &st, nullptr, &ct, nullptr) < 0) return false;
  Handle mspace(H5Screate_simple(1, &ct, nullptr), Handle::dataspace);
  if (!mspace.ok()) return false;
  return H5Dread(dataset, mem_type, mspace.id, fspace.id, H5P_DEFAULT, out) >= 0;
}

// Fetches a chunk as it is stored, still filtered. offset holds the element coordinates of the
// chunk's first value, one for each dimension of the dataset.
bool read_chunk(hid_t dataset, const std::vector<std::uint64_t>& offset,
                std::vector<unsigned char>& bytes, std::uint32_t& filter_mask) {
  std::vector<hsize_t> off(offset.begin(), offset.end());
  hsize_t size = 0;
  // A size of 0 means the chunk was never written. The upper limit of 1 GiB is tested before the
  // buffer is sized.
  if (H5Dget_chunk_storage_size(dataset, off.data(), &size) < 0 || size == 0 ||
      size > (1u << 30)) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size));
  // A bit set in the mask says that the filter at that position was skipped for this chunk, so the
  // caller must look at it before inflating the bytes.
  filter_mask = 0;
  return H5Dread_chunk(dataset, H5P_DEFAULT, off.data(), &filter_mask, bytes.data()) >= 0;
}

// Tells where a chunk lies without reading it, under the same limits as read_chunk. The results
// are written only on success.
bool chunk_place(hid_t dataset, const std::vector<std::uint64_t>& offset, std::uint64_t& addr,
                 std::uint64_t& size, std::uint32_t& filter_mask) {
  std::vector<hsize_t> off(offset.begin(), offset.end());
  unsigned mask = 0;
  haddr_t at = HADDR_UNDEF;
  hsize_t bytes = 0;
  if (H5Dget_chunk_info_by_coord(dataset, off.data(), &mask, &at, &bytes) < 0 ||
      at == HADDR_UNDEF || bytes == 0 || bytes > (1u << 30)) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  addr = static_cast<std::uint64_t>(at);
  size = static_cast<std::uint64_t>(bytes);
  filter_mask = mask;
  return true;
}

namespace {

// A conversion exception of a block read: the value does not fit.
H5T_conv_ret_t refuse_range(H5T_conv_except_t kind, hid_t, hid_t, void*, void*, void* flag) {
  // Aborting makes the H5Dread fail, and the flag tells the caller why. Left to itself the library
  // would clip: 4000000000 read into a signed 32-bit integer would become 2147483647. Other
  // exceptions keep the library's own treatment.
  if (kind == H5T_CONV_EXCEPT_RANGE_HI || kind == H5T_CONV_EXCEPT_RANGE_LOW) {
    *static_cast<bool*>(flag) = true;
    return H5T_CONV_ABORT;
  }
  return H5T_CONV_UNHANDLED;
}

}  // namespace

bool read_block(hid_t dataset, const std::vector<std::uint64_t>& start,
                const std::vector<std::uint64_t>& count, void* mem, std::uint64_t mem_rows,
                std::uint64_t mem_stride, std::uint64_t mem_col, hid_t mem_type,
                bool* range_error) {
  Handle fspace(H5Dget_space(dataset), Handle::dataspace);
  if (!fspace.ok() || start.size() != count.size() || start.empty()) return false;
  std::vector<hsize_t> st(start.begin(), start.end()), ct(count.begin(), count.end());
  if (H5Sselect_hyperslab(fspace.id, H5S_SELECT_SET, st.data(), nullptr, ct.data(), nullptr) < 0)
    return false;
  // Memory is seen as mem_rows rows of mem_stride values, of which the columns from mem_col on are
  // filled. With count {1, 64, 2000}, mem_rows 64, mem_stride 2001 and mem_col 1, row r lands at r
  // x 2001 + 1 and the first word of each row is left alone. The product of count must equal
  // mem_rows times its last entry, or the two selections differ in size.
  const hsize_t mdims[2] = {mem_rows, mem_stride};
  Handle mspace(H5Screate_simple(2, mdims, nullptr), Handle::dataspace);
  if (!mspace.ok()) return false;
  const hsize_t mstart[2] = {0, mem_col};
  const hsize_t mcount[2] = {mem_rows, ct.back()};
  if (H5Sselect_hyperslab(mspace.id, H5S_SELECT_SET, mstart, nullptr, mcount, nullptr) < 0)
    return false;
  // Declared outside the block below because the property list has to live until the read. Without
  // range_error the default transfer applies, and values that do not fit are clipped with no
  // report.
  Handle dxpl;
  if (range_error != nullptr) {
    *range_error = false;
    dxpl = Handle(H5Pcreate(H5P_DATASET_XFER), Handle::plist);
    if (!dxpl.ok() || H5Pset_type_conv_cb(dxpl.id, refuse_range, range_error) < 0) return false;
  }
  return H5Dread(dataset, mem_type, mspace.id, fspace.id, dxpl.ok() ? dxpl.id : H5P_DEFAULT,
                 mem) >= 0;
}

}  // namespace h5
