// Reading NeXus files back in the tests, with nothing but the HDF5 C API.
#pragma once
#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nexuswriter/h5id.h"

// What a dataset or an attribute holds, as the file gives it.
struct H5Seen {
  bool found = false;
  H5T_class_t cls = H5T_NO_CLASS;
  std::size_t size = 0;    // bytes per value (fixed strings: the string size)
  bool is_signed = false;  // integers
  bool var_string = false;
  H5T_str_t pad = H5T_STR_ERROR;  // fixed strings
  H5T_cset_t cset = H5T_CSET_ERROR;
  std::vector<hsize_t> dims;       // empty: a scalar
  std::vector<std::int64_t> ints;  // integers
  std::vector<double> reals;       // reals
  std::vector<std::string> strings;
};

inline void h5_values(hid_t obj, bool attribute, H5Seen& s) {
  H5Type t(attribute ? H5Aget_type(obj) : H5Dget_type(obj));
  H5Space sp(attribute ? H5Aget_space(obj) : H5Dget_space(obj));
  s.found = t.ok() && sp.ok();
  if (!s.found) return;
  s.cls = H5Tget_class(t.id);
  s.size = H5Tget_size(t.id);
  const int rank = H5Sget_simple_extent_ndims(sp.id);
  s.dims.assign(static_cast<std::size_t>(rank > 0 ? rank : 0), 0);
  if (rank > 0) H5Sget_simple_extent_dims(sp.id, s.dims.data(), nullptr);
  const auto n = static_cast<std::size_t>(H5Sget_simple_extent_npoints(sp.id));
  auto read = [&](hid_t mem, void* buf) {
    return attribute ? H5Aread(obj, mem, buf) : H5Dread(obj, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf);
  };
  if (s.cls == H5T_INTEGER) {
    s.is_signed = H5Tget_sign(t.id) == H5T_SGN_2;
    s.ints.resize(n);
    if (n > 0) read(H5T_NATIVE_INT64, s.ints.data());
  } else if (s.cls == H5T_FLOAT) {
    s.reals.resize(n);
    if (n > 0) read(H5T_NATIVE_DOUBLE, s.reals.data());
  } else if (s.cls == H5T_STRING) {
    s.var_string = H5Tis_variable_str(t.id) > 0;
    s.cset = H5Tget_cset(t.id);
    if (s.var_string) {
      std::vector<char*> p(n, nullptr);
      H5Type mem(H5Tcopy(t.id));
      if (n > 0 && read(mem.id, p.data()) >= 0)
        for (char* c : p) s.strings.emplace_back(c != nullptr ? c : "");
      if (n > 0) {
        if (attribute) {
          for (char* c : p) H5free_memory(c);
        } else {
          H5Dvlen_reclaim(mem.id, sp.id, H5P_DEFAULT, p.data());
        }
      }
    } else {
      s.pad = H5Tget_strpad(t.id);
      std::vector<char> buf(n * s.size);
      H5Type mem(H5Tcopy(t.id));
      if (n > 0) read(mem.id, buf.data());
      for (std::size_t i = 0; i < n; ++i) s.strings.emplace_back(buf.data() + i * s.size, s.size);
    }
  }
}

// The dataset at `path` of the open file.
inline H5Seen h5_dataset(hid_t file, const std::string& path) {
  H5Seen s;
  if (H5Lexists(file, path.c_str(), H5P_DEFAULT) <= 0) return s;
  H5Dataset d(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
  if (d.ok()) h5_values(d.id, false, s);
  return s;
}

// The attribute `name` of the object at `path`.
inline H5Seen h5_attribute(hid_t file, const std::string& path, const std::string& name) {
  H5Seen s;
  if (path != "/" && H5Lexists(file, path.c_str(), H5P_DEFAULT) <= 0) return s;
  if (H5Aexists_by_name(file, path.c_str(), name.c_str(), H5P_DEFAULT) <= 0) return s;
  H5Attr a(H5Aopen_by_name(file, path.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT));
  if (a.ok()) h5_values(a.id, true, s);
  return s;
}

// A string value without the padding of a fixed-length string.
inline std::string h5_text(const H5Seen& s, std::size_t i = 0) {
  if (i >= s.strings.size()) return "(none)";
  std::string t = s.strings[i];
  if (!s.var_string) {
    const char pad = s.pad == H5T_STR_SPACEPAD ? ' ' : '\0';
    while (!t.empty() && t.back() == pad) t.pop_back();
  }
  return t;
}

// How a dataset is stored: its layout, chunk dimensions and deflate level
// (-1 without the filter).
struct H5Storage {
  H5D_layout_t layout = H5D_LAYOUT_ERROR;
  std::vector<hsize_t> chunk;
  int deflate = -1;
};

inline H5Storage h5_storage(hid_t file, const std::string& path) {
  H5Storage st;
  H5Dataset d(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
  if (!d.ok()) return st;
  H5Plist p(H5Dget_create_plist(d.id));
  st.layout = H5Pget_layout(p.id);
  if (st.layout == H5D_CHUNKED) {
    st.chunk.assign(8, 0);
    const int rank = H5Pget_chunk(p.id, 8, st.chunk.data());
    st.chunk.resize(static_cast<std::size_t>(rank > 0 ? rank : 0));
  }
  for (int i = 0; i < H5Pget_nfilters(p.id); ++i) {
    unsigned flags = 0, cd[8] = {};
    size_t ncd = 8;
    char name[64];
    unsigned config = 0;
    if (H5Pget_filter2(p.id, static_cast<unsigned>(i), &flags, &ncd, cd, sizeof name, name, &config) ==
        H5Z_FILTER_DEFLATE)
      st.deflate = ncd > 0 ? static_cast<int>(cd[0]) : 0;
  }
  return st;
}

// The names of the groups in the group at `path` whose NX_class is `nx_class`, in name order.
inline std::vector<std::string> h5_groups_of_class(hid_t file, const std::string& path,
                                                   const std::string& nx_class) {
  std::vector<std::string> out;
  H5Group g(H5Gopen2(file, path.c_str(), H5P_DEFAULT));
  if (!g.ok()) return out;
  H5G_info_t info;
  if (H5Gget_info(g.id, &info) < 0) return out;
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    char name[256] = {};
    if (H5Lget_name_by_idx(g.id, ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT) < 0)
      continue;
    const std::string child = (path == "/" ? "/" : path + "/") + name;
    H5Group is_group(H5Gopen2(file, child.c_str(), H5P_DEFAULT));
    if (!is_group.ok()) continue;
    if (h5_text(h5_attribute(file, child, "NX_class")) == nx_class) out.push_back(name);
  }
  return out;
}

// A file opened read-only, its automatic error printing off.
inline H5File h5_open(const std::string& path) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  return H5File(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
}
