// The HDF5 tree of a NeXus file and its writing with the HDF5 C library.
#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "nexuswriter/h5id.h"
#include "nexuswriter/nexus_writer.h"
#include "rawwriter/file_in_place.h"

namespace {

// A failure inside the writing of one file; write_nexus adds the file name.
struct WriteFailure {
  // Names the object concerned and what could not be done with it.
  std::string what;
};

// WriteFailure is no std::exception, and only write_nexus catches it. Code that can reach this
// must therefore run inside its try block.
[[noreturn]] void fail(const std::string& what) { throw WriteFailure{what}; }

// Used in messages only.
std::string type_name(NxType t) {
  switch (t) {
    case NxType::int8:
      return "int8";
    case NxType::int16:
      return "int16";
    case NxType::int32:
      return "int32";
    case NxType::int64:
      return "int64";
    case NxType::uint8:
      return "uint8";
    case NxType::uint16:
      return "uint16";
    case NxType::uint32:
      return "uint32";
    case NxType::uint64:
      return "uint64";
    case NxType::float32:
      return "float32";
    case NxType::float64:
      return "float64";
    case NxType::fixed_string:
      return "fixed-length string";
    case NxType::var_string:
      return "variable-length string";
  }
  return "?";
}

bool is_string(NxType t) { return t == NxType::fixed_string || t == NxType::var_string; }
bool is_real(NxType t) { return t == NxType::float32 || t == NxType::float64; }

// An empty shape is a scalar and gives 1. Any dimension of 0 gives 0.
std::uint64_t value_count(const std::vector<std::uint64_t>& shape) {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) n *= d;
  return n;
}

// [3, 4] reads "3 x 4".
std::string shape_text(const std::vector<std::uint64_t>& shape) {
  if (shape.empty()) return "scalar";
  std::string s;
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? " x " : "") + std::to_string(shape[i]);
  return s;
}

// The range of an integer type, uint64 aside (its values are bit patterns).
void int_range(NxType t, std::int64_t& lo, std::int64_t& hi) {
  // The full range of 64 bits stands for the types not listed below.
  lo = std::numeric_limits<std::int64_t>::min();
  hi = std::numeric_limits<std::int64_t>::max();
  switch (t) {
    case NxType::int8:
      lo = -128, hi = 127;
      break;
    case NxType::int16:
      lo = -32768, hi = 32767;
      break;
    case NxType::int32:
      lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
      break;
    case NxType::uint8:
      lo = 0, hi = 255;
      break;
    case NxType::uint16:
      lo = 0, hi = 65535;
      break;
    case NxType::uint32:
      lo = 0, hi = 4294967295LL;
      break;
    default:
      break;
  }
}

// The types are little-endian whatever the machine, so files do not depend on where they are
// written. Strings start from the one-character C string, to which file_type gives size, character
// set and padding.
hid_t predefined_file_type(NxType t) {
  switch (t) {
    case NxType::int8:
      return H5T_STD_I8LE;
    case NxType::int16:
      return H5T_STD_I16LE;
    case NxType::int32:
      return H5T_STD_I32LE;
    case NxType::int64:
      return H5T_STD_I64LE;
    case NxType::uint8:
      return H5T_STD_U8LE;
    case NxType::uint16:
      return H5T_STD_U16LE;
    case NxType::uint32:
      return H5T_STD_U32LE;
    case NxType::uint64:
      return H5T_STD_U64LE;
    case NxType::float32:
      return H5T_IEEE_F32LE;
    case NxType::float64:
      return H5T_IEEE_F64LE;
    default:
      return H5T_C_S1;
  }
}

// The size in bytes of each string: the one asked for, or else that of the longest. It is at least
// 1, as HDF5 has no strings of size 0, so a lone empty string takes one byte of padding.
std::uint64_t fixed_size(const NxValues& v) {
  if (v.string_size > 0) return v.string_size;
  std::uint64_t n = 1;
  for (const std::string& s : v.strings) n = std::max<std::uint64_t>(n, s.size());
  return n;
}

// Makes a type of its own by copying, since a predefined one cannot be modified. memory_values
// uses it for strings in memory too, so these go to the file without conversion.
H5Type file_type(const NxValues& v, const std::string& where) {
  H5Type t(H5Tcopy(predefined_file_type(v.type)));
  if (!t.ok()) fail("cannot make the type of " + where);
  if (is_string(v.type)) {
    const bool var = v.type == NxType::var_string;
    const H5T_str_t pad = v.pad == NxPad::null_pad    ? H5T_STR_NULLPAD
                          : v.pad == NxPad::space_pad ? H5T_STR_SPACEPAD
                                                      : H5T_STR_NULLTERM;
    // The size comes first, as it decides between fixed and variable length. Padding applies to
    // fixed length only.
    if (H5Tset_size(t.id, var ? H5T_VARIABLE : static_cast<size_t>(fixed_size(v))) < 0 ||
        H5Tset_cset(t.id, v.charset == NxCharset::utf8 ? H5T_CSET_UTF8 : H5T_CSET_ASCII) < 0 ||
        (!var && H5Tset_strpad(t.id, pad) < 0))
      fail("cannot make the string type of " + where);
  }
  return t;
}

H5Space data_space(const std::vector<std::uint64_t>& shape, const std::string& where) {
  H5Space s;
  // A scalar needs a dataspace of its own kind, while dimensions, even of length 0, make a simple
  // one.
  if (shape.empty()) {
    s = H5Space(H5Screate(H5S_SCALAR));
  } else {
    // Copied because the library wants an array of its own hsize_t.
    const std::vector<hsize_t> dims(shape.begin(), shape.end());
    s = H5Space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr));
  }
  if (!s.ok()) fail("cannot make the dataspace (" + shape_text(shape) + ") of " + where);
  return s;
}

// The values in memory, ready for H5Dwrite / H5Awrite.
struct MemoryValues {
  H5Type type;
  // Points into one of the vectors below or straight into the NxValues given. Neither may change
  // or go away before the write is done.
  const void* data = nullptr;
  std::vector<std::int64_t> ints;  // reals made whole
  std::vector<float> floats;
  std::vector<double> doubles;
  std::vector<char> bytes;         // fixed-length strings
  std::vector<const char*> texts;  // variable-length strings
};

// Brings the values into a form the library can read and checks them against the shape, for it is
// handed a bare pointer and would read past the end of too short an array. The result goes into
// `m`, owned by the caller, as its pointer must outlast this call.
void memory_values(const NxValues& v, const std::string& where, MemoryValues& m) {
  const std::uint64_t n = value_count(v.shape);
  const std::string of = where + " (" + type_name(v.type) + ", " + shape_text(v.shape) + ")";
  if (is_string(v.type)) {
    if (v.strings.size() != n)
      fail(of + " is given " + std::to_string(v.strings.size()) + " strings, " + std::to_string(n) +
           " expected");
    m.type = file_type(v, where);
    if (v.type == NxType::var_string) {
      // Only pointers are collected. The characters stay in v.strings.
      for (const std::string& s : v.strings) m.texts.push_back(s.c_str());
      m.data = m.texts.data();
    } else {
      const std::uint64_t size = fixed_size(v);
      // The buffer is filled with the padding first and the strings copied over it. With size 5,
      // "abc" keeps two padding characters behind it. A string longer than the size is cut.
      m.bytes.assign(static_cast<std::size_t>(size * n), v.pad == NxPad::space_pad ? ' ' : '\0');
      for (std::size_t i = 0; i < v.strings.size(); ++i)
        std::memcpy(m.bytes.data() + i * size, v.strings[i].data(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(size, v.strings[i].size())));
      m.data = m.bytes.data();
    }
    return;
  }
  if (!v.ints.empty() && !v.reals.empty()) fail(of + " is given both integers and reals");
  // With neither kind given, the count is 0, which fits only a shape with a dimension of 0.
  const bool given_ints = !v.ints.empty();
  const std::size_t given = given_ints ? v.ints.size() : v.reals.size();
  if (given != n)
    fail(of + " is given " + std::to_string(given) + " values, " + std::to_string(n) + " expected");
  // Real types accept integers as well as reals. The values are converted here, so the memory type
  // is that of the vector filled.
  if (is_real(v.type)) {
    if (v.type == NxType::float32) {
      m.floats.resize(given);
      for (std::size_t i = 0; i < given; ++i)
        m.floats[i] = given_ints ? static_cast<float>(v.ints[i]) : static_cast<float>(v.reals[i]);
      m.type = H5Type(H5Tcopy(H5T_NATIVE_FLOAT));
      m.data = m.floats.data();
    } else {
      m.doubles.resize(given);
      for (std::size_t i = 0; i < given; ++i)
        m.doubles[i] = given_ints ? static_cast<double>(v.ints[i]) : v.reals[i];
      m.type = H5Type(H5Tcopy(H5T_NATIVE_DOUBLE));
      m.data = m.doubles.data();
    }
    return;
  }
  std::int64_t lo = 0, hi = 0;
  int_range(v.type, lo, hi);
  const std::vector<std::int64_t>* ints = &v.ints;
  // Reals are accepted for an integer type if they are whole: 3.0 becomes 3, and 3.5 is refused.
  if (!given_ints) {
    m.ints.resize(given);
    for (std::size_t i = 0; i < given; ++i) {
      const double r = v.reals[i];
      // The negated comparison also catches NaN, which equals nothing. Infinities fail the limits,
      // which lie just inside those of int64 (about 9.223e18), so that the cast below is defined.
      if (!(r == std::floor(r)) || r < -9.2e18 || r > 9.2e18)
        fail(of + ": the real " + std::to_string(r) + " is no whole number of the type's range");
      m.ints[i] = static_cast<std::int64_t>(r);
    }
    ints = &m.ints;
  }
  // The library clips values that do not fit when it narrows them. The test makes this an error
  // instead: 300 for an int8 fails rather than being stored as 127.
  if (v.type != NxType::uint64)
    for (std::int64_t x : *ints)
      if (x < lo || x > hi) fail(of + ": the value " + std::to_string(x) + " lies outside the type's range");
  // The memory type is 64 bits wide for every integer type, and the library narrows to the file
  // type. For uint64 the bits are read as unsigned, so -1 stands for 18446744073709551615.
  m.type = H5Type(H5Tcopy(v.type == NxType::uint64 ? H5T_NATIVE_UINT64 : H5T_NATIVE_INT64));
  m.data = ints->data();
}

// Two types are at work: `ft` is how the attribute is stored, m.type how the values lie in memory.
void write_attribute(hid_t owner, const NxAttribute& a, const std::string& owner_path) {
  const std::string where = "the attribute " + a.name + " of " + owner_path;
  MemoryValues m;
  memory_values(a.values, where, m);
  H5Type ft = file_type(a.values, where);
  H5Space space = data_space(a.values.shape, where);
  H5Attr attr(H5Acreate2(owner, a.name.c_str(), ft.id, space.id, H5P_DEFAULT, H5P_DEFAULT));
  if (!attr.ok()) fail("cannot create " + where);
  // A failed close counts as a failed write.
  if (H5Awrite(attr.id, m.type.id, m.data) < 0 || !attr.close()) fail("cannot write " + where);
}

// The root already ends in a slash, so its children get "/entry" and not "//entry".
std::string child_path(const std::string& parent, const std::string& name) {
  return (parent == "/" ? "/" : parent + "/") + name;
}

// The layout has to be settled before the dataset is created, as HDF5 fixes chunks and filters at
// creation.
void write_dataset(hid_t group, const NxDataset& d, const std::string& path) {
  const std::string where = "the dataset " + path;
  MemoryValues m;
  // An unwritten dataset need not hold values that match its shape. Its type and shape are still
  // used.
  if (!d.unwritten) memory_values(d.values, where, m);
  H5Type ft = file_type(d.values, where);
  H5Space space = data_space(d.values.shape, where);
  H5Plist dcpl(H5Pcreate(H5P_DATASET_CREATE));
  if (!dcpl.ok() || H5Pset_obj_track_times(dcpl.id, false) < 0)
    fail("cannot make the creation properties of " + where);
  const std::vector<std::uint64_t>& shape = d.values.shape;
  // A dataset with a dimension of 0 is created without chunks or compression, whatever was asked
  // for. This lets callers request gzip without looking for empty data, whose default chunk would
  // have a length of 0.
  const bool zero = std::find(shape.begin(), shape.end(), 0) != shape.end();
  if ((d.gzip > 0 || !d.chunk.empty()) && !zero) {
    if (shape.empty()) fail(where + " is a scalar, which cannot be chunked or compressed");
    // Compression works chunk by chunk, so if only gzip is given the whole dataset becomes one
    // chunk.
    std::vector<hsize_t> chunk(shape.begin(), shape.end());
    if (!d.chunk.empty()) {
      if (d.chunk.size() != shape.size())
        fail(where + " (" + shape_text(shape) + ") is given chunks of rank " +
             std::to_string(d.chunk.size()));
      chunk.assign(d.chunk.begin(), d.chunk.end());
    }
    if (H5Pset_chunk(dcpl.id, static_cast<int>(chunk.size()), chunk.data()) < 0)
      fail("cannot set the chunks (" + shape_text(d.chunk) + ") of " + where);
    if (d.gzip > 0) {
      if (d.gzip > 9) fail(where + " is given gzip level " + std::to_string(d.gzip) + " (1 to 9)");
      // Deflate is an optional part of the library. Asking first gives a clear message.
      if (H5Zfilter_avail(H5Z_FILTER_DEFLATE) <= 0)
        fail("the HDF5 library has no deflate filter for " + where);
      if (H5Pset_deflate(dcpl.id, static_cast<unsigned>(d.gzip)) < 0)
        fail("cannot set the deflate filter of " + where);
    }
  }
  H5Dataset ds(H5Dcreate2(group, d.name.c_str(), ft.id, space.id, H5P_DEFAULT, dcpl.id, H5P_DEFAULT));
  if (!ds.ok())
    fail("cannot create " + where + " (" + type_name(d.values.type) + ", " + shape_text(shape) + ")");
  // Nothing is written for a deferred or empty dataset, but its attributes still are.
  if (!d.unwritten && value_count(shape) > 0 &&
      H5Dwrite(ds.id, m.type.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, m.data) < 0)
    fail("cannot write " + where);
  for (const NxAttribute& a : d.attributes) write_attribute(ds.id, a, path);
  if (!ds.close()) fail("cannot close " + where);
}

// Objects carry no modification times, so that the same tree gives the same
// bytes.
H5Plist group_properties(const std::string& path) {
  H5Plist gcpl(H5Pcreate(H5P_GROUP_CREATE));
  if (!gcpl.ok() || H5Pset_obj_track_times(gcpl.id, false) < 0)
    fail("cannot make the creation properties of the group " + path);
  return gcpl;
}

// Works depth first: the attributes and datasets of a group, then each child, closed before the
// next is made. `path` serves messages only, as objects are created relative to the open group.
// Links are left to write_links.
void write_group(hid_t group, const NxGroup& g, const std::string& path) {
  if (!g.nx_class.empty()) {
    // The class is kept apart from the other attributes in NxGroup and becomes the attribute
    // NX_class here. An empty class writes none, as for the root.
    NxValues v = nx_string(g.nx_class, g.class_type);
    write_attribute(group, nx_attr("NX_class", v), path);
  }
  for (const NxAttribute& a : g.attributes) write_attribute(group, a, path);
  for (const NxDataset& d : g.datasets) write_dataset(group, d, child_path(path, d.name));
  for (const NxGroup& c : g.groups) {
    const std::string cpath = child_path(path, c.name);
    H5Plist gcpl = group_properties(cpath);
    H5Group child(H5Gcreate2(group, c.name.c_str(), H5P_DEFAULT, gcpl.id, H5P_DEFAULT));
    if (!child.ok()) fail("cannot create the group " + cpath);
    write_group(child.id, c, cpath);
    if (!child.close()) fail("cannot close the group " + cpath);
  }
}

// A second pass over the tree, run once all objects exist, because a hard link needs its target in
// place, perhaps in a group written later. Unlike write_group it opens each group by its path.
void write_links(hid_t file, const NxGroup& g, const std::string& path) {
  if (!g.links.empty()) {
    H5Group group(H5Gopen2(file, path.c_str(), H5P_DEFAULT));
    if (!group.ok()) fail("cannot open the group " + path + " for its links");
    for (const NxLink& l : g.links) {
      // A soft link stores only the text of the target, and a hard link looks the object up from
      // the root of the file.
      const herr_t st =
          l.soft ? H5Lcreate_soft(l.target.c_str(), group.id, l.name.c_str(), H5P_DEFAULT, H5P_DEFAULT)
                 : H5Lcreate_hard(file, l.target.c_str(), group.id, l.name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
      if (st < 0)
        fail(std::string("cannot make the ") + (l.soft ? "soft" : "hard") + " link " +
             child_path(path, l.name) + " to " + l.target);
    }
  }
  for (const NxGroup& c : g.groups) write_links(file, c, child_path(path, c.name));
}

// The parts of a path, without empty ones.
std::vector<std::string_view> path_parts(std::string_view path) {
  // "/entry//data/" gives "entry" and "data". The parts are views into `path` and valid only as
  // long as its text.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    // Without a further slash, find returns npos, which min turns into the end of the path.
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Looks among the direct children only and returns the first of that name. The pointer refers into
// g.groups and is lost when that vector grows or is erased from.
NxGroup* child_group(NxGroup& g, std::string_view name) {
  for (NxGroup& c : g.groups)
    if (c.name == name) return &c;
  return nullptr;
}

// The group holding the object at `path`, and the object's name.
NxGroup* parent_of(NxGroup& root, std::string_view path, std::string_view& name) {
  // For "/entry/data/x" this gives the group "/entry/data" and the name "x", whether or not x
  // exists. It is null if a group on the way is missing or the path names the root, which has no
  // parent.
  std::vector<std::string_view> parts = path_parts(path);
  if (parts.empty()) return nullptr;
  name = parts.back();
  NxGroup* g = &root;
  for (std::size_t i = 0; i + 1 < parts.size() && g != nullptr; ++i) g = child_group(*g, parts[i]);
  return g;
}

}  // namespace

void write_nexus(const std::string& path, const NxGroup& root, const NxFileOptions& options) {
  // Turns off the error printing of the library itself. Failures are recognised by the return
  // values and reported once, in the exception.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // Keeps the handler from removing a file this call did not create.
  bool created = false;
  const std::string tmp = temporary_beside(path);
  try {
    H5Plist fcpl(H5Pcreate(H5P_FILE_CREATE));
    if (!fcpl.ok() || H5Pset_obj_track_times(fcpl.id, false) < 0)
      fail("cannot make the file creation properties");
    // The user block is space before the HDF5 data and can only be asked for at creation. The
    // library does the checking of the size.
    if (options.user_block > 0 && H5Pset_userblock(fcpl.id, static_cast<hsize_t>(options.user_block)) < 0)
      fail("cannot set a user block of " + std::to_string(options.user_block) +
           " bytes (0, or a power of 2 from 512)");
    // Under a temporary name beside it until complete (put_in_place).
    H5File file(H5Fcreate(tmp.c_str(), H5F_ACC_TRUNC, fcpl.id, H5P_DEFAULT));
    if (!file.ok()) fail("cannot create the file");
    created = true;
    {
      // The block closes the root group before the file is closed, since HDF5 keeps a file open
      // while objects in it are.
      H5Group top(H5Gopen2(file.id, "/", H5P_DEFAULT));
      if (!top.ok()) fail("cannot open the root group");
      write_group(top.id, root, "/");
    }
    write_links(file.id, root, "/");
    // Must succeed before the file is put in place, as the last data may be written only here.
    if (!file.close()) fail("cannot close the file");
  } catch (const WriteFailure& f) {
    std::error_code ec;
    if (created) std::filesystem::remove(tmp, ec);
    // Turns the internal failure into a std::runtime_error with the final path, not the temporary
    // one.
    throw std::runtime_error("cannot write the NeXus file " + path + ": " + f.what);
  }
  put_in_place(tmp, path);
}

// The shape is not set, as an empty one means a scalar.
NxValues nx_int(std::int64_t v, NxType type) {
  NxValues x;
  x.type = type;
  x.ints = {v};
  return x;
}

NxValues nx_ints(std::vector<std::int64_t> v, NxType type, std::vector<std::uint64_t> shape) {
  NxValues x;
  x.type = type;
  // The size must be read before `v` is moved from below. Whether a given shape fits the values is
  // checked by memory_values only when they are written.
  x.shape = shape.empty() ? std::vector<std::uint64_t>{v.size()} : std::move(shape);
  x.ints = std::move(v);
  return x;
}

NxValues nx_real(double v, NxType type) {
  NxValues x;
  x.type = type;
  x.reals = {v};
  return x;
}

NxValues nx_reals(std::vector<double> v, NxType type, std::vector<std::uint64_t> shape) {
  NxValues x;
  x.type = type;
  x.shape = shape.empty() ? std::vector<std::uint64_t>{v.size()} : std::move(shape);
  x.reals = std::move(v);
  return x;
}

// nx_strings gives a shape of [1], and clearing it makes the string a scalar.
NxValues nx_string(std::string s, NxType type) {
  NxValues x = nx_strings({std::move(s)}, type);
  x.shape.clear();
  return x;
}

NxValues nx_strings(std::vector<std::string> s, NxType type, std::vector<std::uint64_t> shape) {
  NxValues x;
  x.type = type;
  x.shape = shape.empty() ? std::vector<std::uint64_t>{s.size()} : std::move(shape);
  x.strings = std::move(s);
  // Fixed-length strings are marked ASCII, variable-length ones UTF-8. The characters themselves
  // are not examined.
  x.charset = type == NxType::fixed_string ? NxCharset::ascii : NxCharset::utf8;
  return x;
}

// Null padding lets the text fill its whole size without a terminator.
NxValues nx_byte_string(std::string s) {
  NxValues x = nx_string(std::move(s), NxType::fixed_string);
  x.pad = NxPad::null_pad;
  return x;
}

NxAttribute nx_attr(std::string name, NxValues v) { return NxAttribute{std::move(name), std::move(v)}; }

NxDataset nx_dataset(std::string name, NxValues v, std::vector<NxAttribute> attributes) {
  NxDataset d;
  d.name = std::move(name);
  d.values = std::move(v);
  d.attributes = std::move(attributes);
  return d;
}

NxGroup nx_group(std::string name, std::string nx_class) {
  NxGroup g;
  g.name = std::move(name);
  g.nx_class = std::move(nx_class);
  return g;
}

// An empty path or "/" gives the root itself. Links are not followed.
NxGroup* find_group(NxGroup& root, std::string_view path) {
  NxGroup* g = &root;
  for (std::string_view part : path_parts(path)) {
    g = child_group(*g, part);
    if (g == nullptr) return nullptr;
  }
  return g;
}

// The last part of the path must be a dataset; a group or link of that name is not found.
NxDataset* find_dataset(NxGroup& root, std::string_view path) {
  std::string_view name;
  NxGroup* g = parent_of(root, path, name);
  if (g == nullptr) return nullptr;
  for (NxDataset& d : g->datasets)
    if (d.name == name) return &d;
  return nullptr;
}

NxAttribute* find_attribute(std::vector<NxAttribute>& attributes, std::string_view name) {
  for (NxAttribute& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

// An attribute of the same name is replaced where it stands, which keeps the order of writing and
// avoids a duplicate that HDF5 would refuse.
void set_attribute(std::vector<NxAttribute>& attributes, NxAttribute a) {
  if (NxAttribute* old = find_attribute(attributes, a.name))
    *old = std::move(a);
  else
    attributes.push_back(std::move(a));
}

// Removes whatever has that name in the parent: a group with all it holds, a dataset or a link.
// Links elsewhere that point to it stay. The result is false if nothing was there, and the root
// cannot be removed.
bool remove_node(NxGroup& root, std::string_view path) {
  std::string_view name;
  NxGroup* g = parent_of(root, path, name);
  if (g == nullptr) return false;
  // `name` is a view into `path`, not into the tree, so it stays valid while nodes are erased.
  auto named = [&](const auto& x) { return x.name == name; };
  const std::size_t before = g->groups.size() + g->datasets.size() + g->links.size();
  std::erase_if(g->groups, named);
  std::erase_if(g->datasets, named);
  std::erase_if(g->links, named);
  return g->groups.size() + g->datasets.size() + g->links.size() != before;
}
