// Holders of HDF5 identifiers: each closes its id when it goes away.
#pragma once
#include <hdf5.h>

template <herr_t (*Close)(hid_t)>
struct H5Id {
  hid_t id = H5I_INVALID_HID;

  H5Id() = default;
  explicit H5Id(hid_t i) : id(i) {}
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  H5Id(H5Id&& o) noexcept : id(o.id) { o.id = H5I_INVALID_HID; }
  H5Id& operator=(H5Id&& o) noexcept {
    if (this != &o) {
      reset();
      id = o.id;
      o.id = H5I_INVALID_HID;
    }
    return *this;
  }
  ~H5Id() { reset(); }

  bool ok() const { return id >= 0; }
  // Closes the id now; false when the library reports a failure.
  bool close() {
    if (id < 0) return true;
    const herr_t st = Close(id);
    id = H5I_INVALID_HID;
    return st >= 0;
  }
  void reset() { close(); }
};

using H5File = H5Id<H5Fclose>;
using H5Group = H5Id<H5Gclose>;
using H5Dataset = H5Id<H5Dclose>;
using H5Attr = H5Id<H5Aclose>;
using H5Space = H5Id<H5Sclose>;
using H5Type = H5Id<H5Tclose>;
using H5Plist = H5Id<H5Pclose>;
