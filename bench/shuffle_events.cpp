// Events put out of order, in place: in every group of a NeXus file that
// holds event_id and event_time_offset (32-bit values each), the events of
// each window of 2^24 are shuffled (the same permutation for both datasets,
// from a fixed seed), so that consecutive events fall on rows and channels
// all over the bank. The counts they histogram into stay the same; the
// pulses of event_index no longer describe them (only its order is read).
//
// usage: mv_shuffle_events FILE...
#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> groups;

herr_t note_group(hid_t, const char* name, const H5O_info_t* info, void*) {
  if (info->type == H5O_TYPE_GROUP) groups.emplace_back(name);
  return 0;
}

bool has(hid_t file, const std::string& path) {
  return H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0;
}

// The window of `n` values at `at` of a 32-bit dataset, read or written.
bool window(hid_t ds, std::uint64_t at, std::uint64_t n, std::uint32_t* v, bool write) {
  const hid_t space = H5Dget_space(ds);
  const hsize_t start = at, count = n;
  H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &count, nullptr);
  const hid_t mem = H5Screate_simple(1, &count, nullptr);
  const hid_t type = H5Dget_type(ds);
  const herr_t e = write ? H5Dwrite(ds, type, mem, space, H5P_DEFAULT, v)
                         : H5Dread(ds, type, mem, space, H5P_DEFAULT, v);
  H5Tclose(type);
  H5Sclose(mem);
  H5Sclose(space);
  return e >= 0;
}

bool shuffle_group(hid_t file, const std::string& g, std::mt19937_64& rng) {
  const hid_t ids = H5Dopen2(file, (g + "/event_id").c_str(), H5P_DEFAULT);
  const hid_t tofs = H5Dopen2(file, (g + "/event_time_offset").c_str(), H5P_DEFAULT);
  if (ids < 0 || tofs < 0) return false;
  for (hid_t d : {ids, tofs}) {
    const hid_t t = H5Dget_type(d);
    const bool four = H5Tget_size(t) == 4;
    H5Tclose(t);
    if (!four) {
      std::fprintf(stderr, "mv_shuffle_events: %s: 32-bit events expected\n", g.c_str());
      return false;
    }
  }
  const hid_t space = H5Dget_space(ids);
  hsize_t n = 0;
  H5Sget_simple_extent_dims(space, &n, nullptr);
  H5Sclose(space);
  constexpr std::uint64_t most = std::uint64_t{1} << 24;
  std::vector<std::uint32_t> a, b;
  for (std::uint64_t at = 0; at < n; at += most) {
    const std::uint64_t m = std::min<std::uint64_t>(most, n - at);
    a.resize(m);
    b.resize(m);
    if (!window(ids, at, m, a.data(), false) || !window(tofs, at, m, b.data(), false)) return false;
    for (std::uint64_t i = m - 1; i > 0; --i) {
      const std::uint64_t j = rng() % (i + 1);
      std::swap(a[i], a[j]);
      std::swap(b[i], b[j]);
    }
    if (!window(ids, at, m, a.data(), true) || !window(tofs, at, m, b.data(), true)) return false;
  }
  H5Dclose(ids);
  H5Dclose(tofs);
  std::printf("%s: %llu events shuffled\n", g.c_str(), static_cast<unsigned long long>(n));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mv_shuffle_events FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const hid_t file = H5Fopen(argv[i], H5F_ACC_RDWR, H5P_DEFAULT);
    if (file < 0) {
      std::fprintf(stderr, "mv_shuffle_events: cannot open %s\n", argv[i]);
      return 2;
    }
    groups.clear();
    H5Ovisit2(file, H5_INDEX_NAME, H5_ITER_INC, note_group, nullptr, H5O_INFO_BASIC);
    std::mt19937_64 rng(static_cast<std::uint64_t>(i));
    for (const std::string& g : groups) {
      if (!has(file, g + "/event_id") || !has(file, g + "/event_time_offset")) continue;
      if (!shuffle_group(file, "/" + g, rng)) {
        std::fprintf(stderr, "mv_shuffle_events: cannot shuffle %s in %s\n", g.c_str(), argv[i]);
        return 2;
      }
    }
    H5Fclose(file);
  }
  return 0;
}
