/*
 * Builds small NeXus files through the HDF5 C API. A few helpers write one attribute, group,
 * number array or text each, and the two run writers at the end combine them into a whole file.
 * Counts come from one formula of spectrum, channel and period, so a caller can work out an
 * expected value without opening the file. The same formula fills the count arrays and sets how
 * many events are written in their place. Handles are passed down from file to entry to instrument
 * to bank, and each parent must stay open while its children are made.
 */
#include "nexus/nx_fixture.h"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

NxOut::~NxOut() {
  // A negative id is an HDF5 failure value or the unset default, so there is nothing to close.
  if (id < 0) return;
  // Files and groups have different close calls, hence the flag. In the writers below the file is
  // declared first and so destroyed last, after the groups inside it.
  if (is_file) H5Fclose(id);
  else H5Gclose(id);
}

// An existing file at this path is emptied, since H5F_ACC_TRUNC replaces it.
NxOut nx_create(const std::string& path) {
  const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (f < 0) throw std::runtime_error("cannot create " + path);
  // NxOut cannot be copied, so this has to stay a temporary returned directly. C++17 builds it in
  // the caller's object, and no second owner ever closes the same id.
  return NxOut(f, true);
}

void nx_attr(hid_t obj, const std::string& name, const std::string& text, bool fixed) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  // HDF5 refuses a string size of 0, so an empty fixed text takes one byte, which the write fills
  // from the terminator of c_str(). Otherwise the size is the text's length, with no byte for a
  // terminator.
  H5Tset_size(type, fixed ? (text.empty() ? 1 : text.size()) : H5T_VARIABLE);
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t a = H5Acreate2(obj, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
  if (fixed) {
    // A fixed-length type is written from the characters themselves, while a variable-length one
    // wants the address of a char pointer, as in the other branch. Swapping the two would make
    // HDF5 read the wrong memory.
    H5Awrite(a, type, text.c_str());
  } else {
    const char* p = text.c_str();
    H5Awrite(a, type, &p);
  }
  H5Aclose(a);
  H5Sclose(space);
  H5Tclose(type);
}

// An empty nx_class leaves the NX_class attribute out altogether. The attribute is otherwise a
// variable-length string, in the older layout too.
NxOut nx_group(hid_t parent, const std::string& name, const std::string& nx_class) {
  const hid_t g = H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (g < 0) throw std::runtime_error("cannot create group " + name);
  if (!nx_class.empty()) nx_attr(g, "NX_class", nx_class);
  return NxOut(g);
}

// `values` must hold as many numbers as the product of `dims` (one for a scalar), in row-major
// order, because the write reads that many without checking. An empty vector skips the write, so
// the dataset exists but reads as its fill value.
void nx_numbers(hid_t g, const std::string& name, hid_t type, const std::vector<hsize_t>& dims,
                const std::vector<double>& values, const std::string& units, int chunk_gzip,
                bool fixed_units, hsize_t chunk_rows) {
  const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                                   : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  // A scalar has no dimension to cut into chunks, so it is stored plainly whatever the level.
  if (chunk_gzip > 0 && !dims.empty()) {
    std::vector<hsize_t> chunk(dims.size(), 1);
    chunk.back() = dims.back();
    // Dimensions before the last two keep a chunk length of 1, so a chunk stays within one period:
    // dims {2, 14, 40} with 5 rows give chunks {1, 5, 40}. The minimum is needed because HDF5
    // refuses a chunk larger than a dimension of fixed size.
    if (dims.size() >= 2) chunk[dims.size() - 2] = std::min(chunk_rows, dims[dims.size() - 2]);
    H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
    H5Pset_deflate(dcpl, static_cast<unsigned>(chunk_gzip));
  }
  const hid_t d = H5Dcreate2(g, name.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  if (d < 0) throw std::runtime_error("cannot create dataset " + name);
  if (!values.empty()) H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  if (!units.empty()) nx_attr(d, "units", units, fixed_units);
  H5Dclose(d);
  H5Pclose(dcpl);
  H5Sclose(space);
}

// Follows the same string rules as nx_attr: an empty fixed text takes one byte, and a
// variable-length text is passed by the address of its pointer.
void nx_text(hid_t g, const std::string& name, const std::string& text, bool fixed) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, fixed ? (text.empty() ? 1 : text.size()) : H5T_VARIABLE);
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t d = H5Dcreate2(g, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (fixed) {
    H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, text.c_str());
  } else {
    const char* p = text.c_str();
    H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &p);
  }
  H5Dclose(d);
  H5Sclose(space);
  H5Tclose(type);
}

std::int32_t nx_count(const NxRunPlan& s, std::int32_t spectrum, std::int32_t channel,
                      std::int32_t period) {
  // Tested first, so a spectrum that is both dead and hot counts 0. Spectra are numbered from 1,
  // so the default of 0 matches none of them.
  if (spectrum == s.dead_spectrum) return 0;
  // With scale 1, spectrum 3 in channel 2 gives 100 + 30 + 2 = 132 in period 1 and 139 in period
  // 2.
  double v = (100 + 10 * spectrum + channel + 7 * (period - 1)) * s.scale;
  if (spectrum >= 2 && s.run > 1) {
    // The remainder 0 to 8 less 4 gives -4 to 4, a factor from 0.99 to 1.01 that is the same each
    // time the run is written. For spectrum 3 of run 2 the sum is 233215, the remainder 7 and the
    // wobble 3, so 132 becomes 132.99 and rounds to 133. Only spectrum 2 mixes in the channel;
    // monitor 1 is left exact.
    const std::int32_t wobble =
        (spectrum * 7919 + s.run * 104729 + (spectrum == 2 ? channel * 31 : 0)) % 9 - 4;
    v *= 1.0 + 0.01 * wobble / 4.0;
  }
  // Applied before the rounding, so a hot count keeps digits that rounding first would lose:
  // 132.99 gives 132990, not 133000.
  if (spectrum == s.hot_spectrum) v *= 1000;
  return static_cast<std::int32_t>(v + 0.5);
}

namespace {

// Counts of spectra first .. first + rows - 1, [nper][rows][ntc] when
// periods, else [rows][ntc].
std::vector<double> counts_of(const NxRunPlan& s, std::int32_t first, std::int32_t rows) {
  std::vector<double> v;
  // The channel runs fastest, then the row, then the period. This must match the order of
  // dimensions in count_dims, as the values are written as one flat block.
  for (std::int32_t p = 1; p <= s.nper; ++p)
    for (std::int32_t r = 0; r < rows; ++r)
      for (std::int32_t c = 1; c <= s.ntc; ++c) v.push_back(nx_count(s, first + r, c, p));
  return v;
}

// Shape to go with counts_of. A single period adds no dimension, and a monitor drops the row
// dimension: with 2 periods and 6 channels a monitor is {2, 6} and a bank of 4 rows {2, 4, 6}.
std::vector<hsize_t> count_dims(const NxRunPlan& s, std::int32_t rows, bool monitor) {
  std::vector<hsize_t> d;
  if (s.nper > 1) d.push_back(static_cast<hsize_t>(s.nper));
  if (!monitor) d.push_back(static_cast<hsize_t>(rows));
  d.push_back(static_cast<hsize_t>(s.ntc));
  return d;
}

// Gives ntc + 1 boundaries, one more than the channels. A negative t0 stands for the plan's own
// start. The default plan gives 1000, 1100 .. 1600, and a factor of 0.001 turns these into 1.0 ..
// 1.6 milliseconds.
std::vector<double> tof(const NxRunPlan& s, double factor = 1.0, double t0 = -1.0) {
  std::vector<double> b;
  const double start = t0 < 0 ? s.tof0 : t0;
  for (std::int32_t k = 0; k <= s.ntc; ++k) b.push_back((start + k * s.tof_step) * factor);
  return b;
}

// The counts of spectra first .. first + ids.size() - 1 (period 1) as the
// events of an NXevent_data group "events" of `g`: four pulses, in each
// channel by channel and the rows in turn, the detectors of a row in turn,
// times spread over the channel (`bounds`, microseconds), written in
// microseconds as 32-bit reals, or in milliseconds as 64-bit reals.
void nx_events(hid_t g, const NxRunPlan& s, std::int32_t first,
               const std::vector<std::vector<double>>& ids, const std::vector<double>& bounds,
               hid_t id_type, bool ms, int gzip) {
  // Row r of `ids` lists the detectors of spectrum first + r and must not be empty, since its size
  // is used as a divisor below. `bounds` needs ntc + 1 values.
  const std::int32_t rows = static_cast<std::int32_t>(ids.size());
  std::vector<double> id, t, index;
  const std::int32_t pulses = 4;
  for (std::int32_t p = 0; p < pulses; ++p) {
    // The number of events so far is the position of this pulse's first event, which is what
    // event_index holds.
    index.push_back(static_cast<double>(id.size()));
    for (std::int32_t c = 1; c <= s.ntc; ++c) {
      std::int32_t most = 0;
      // Rows differ in their counts, so the event loop runs to the largest of them and rows
      // already used up are skipped inside it.
      for (std::int32_t r = 0; r < rows; ++r) most = std::max(most, nx_count(s, first + r, c, 1));
      // Pulse p takes events p, p + 4, p + 8 and so on, so the four pulses together hold each
      // event once. A count of 10 is split into 3, 3, 2 and 2.
      for (std::int32_t e = p; e < most; e += pulses)
        for (std::int32_t r = 0; r < rows; ++r) {
          const std::int32_t n = nx_count(s, first + r, c, 1);
          if (e >= n) continue;
          const double lo = bounds[static_cast<std::size_t>(c - 1)], hi = bounds[static_cast<std::size_t>(c)];
          // The half keeps an event off the channel's boundaries: 4 events between 1000 and 1100
          // fall at 1012.5, 1037.5, 1062.5 and 1087.5.
          const double at = lo + (e + 0.5) / n * (hi - lo);
          // Events go round the row's detectors by event number. With two detectors the even
          // events take the first, and because pulses step by 4, pulses 0 and 2 hold only the
          // first detector and pulses 1 and 3 only the second.
          id.push_back(ids[static_cast<std::size_t>(r)][static_cast<std::size_t>(e) % ids[static_cast<std::size_t>(r)].size()]);
          t.push_back(ms ? at / 1000.0 : at);
        }
    }
  }
  NxOut ev = nx_group(g, "events", "NXevent_data");
  const hsize_t n = id.size();
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  if (gzip > 0) {
    // Limited to the number of events because the dataset has a fixed size, which a chunk may not
    // exceed.
    const hsize_t chunk = std::min<hsize_t>(n, 10000);
    H5Pset_chunk(dcpl, 1, &chunk);
    H5Pset_deflate(dcpl, static_cast<unsigned>(gzip));
  }
  const hid_t space = H5Screate_simple(1, &n, nullptr);
  for (int k = 0; k < 2; ++k) {
    const hid_t d = H5Dcreate2(ev.id, k == 0 ? "event_id" : "event_time_offset",
                               k == 0 ? id_type : ms ? H5T_IEEE_F64LE : H5T_IEEE_F32LE, space,
                               H5P_DEFAULT, dcpl, H5P_DEFAULT);
    // Both columns are held as 64-bit reals and converted by HDF5 to the stored type, which is
    // exact for ids of this size.
    H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, k == 0 ? id.data() : t.data());
    if (k == 1) nx_attr(d, "units", ms ? "ms" : "microseconds");
    H5Dclose(d);
  }
  H5Sclose(space);
  H5Pclose(dcpl);
  nx_numbers(ev.id, "event_index", H5T_STD_I64LE, {static_cast<hsize_t>(pulses)}, index);
  nx_numbers(ev.id, "event_time_zero", H5T_IEEE_F64LE, {static_cast<hsize_t>(pulses)},
             {0.0, 0.1, 0.2, 0.3}, "s");
}

}  // namespace

// Multiplying step by step gives 500, 525, 551.25 and so on, ntc + 1 values. The channels widen,
// unlike the even steps of tof().
std::vector<double> nx_monitor2_tof(const NxRunPlan& s) {
  std::vector<double> b;
  double t = 500.0;
  for (std::int32_t k = 0; k <= s.ntc; ++k, t *= 1.05) b.push_back(t);
  return b;
}

void write_nx_run(const std::string& path, const NxRunPlan& s) {
  const std::string& spoil = s.spoil;
  NxOut f = nx_create(path);
  // Spoiling changes only the class: the group is still called "entry", so a reader has to look at
  // NX_class to notice. "no_detector_group" works the same way on the banks.
  NxOut entry = nx_group(f.id, "entry", spoil == "no_entry" ? "NXcollection" : "NXentry");
  nx_text(entry.id, "title", "NeXus test run");
  nx_text(entry.id, "start_time", "2024-03-01T10:00:00");
  nx_numbers(entry.id, "run_number", H5T_STD_I32LE, {}, {4242});
  if (spoil != "no_flight_path")
    nx_numbers(entry.id, "pre_sample_flightpath", H5T_IEEE_F64LE, {}, {12.0}, "m");
  {
    NxOut user = nx_group(entry.id, "user", "NXuser");
    nx_text(user.id, "name", "A. Tester");
  }
  {
    NxOut m = nx_group(entry.id, "monitor_1", "NXmonitor");
    // Monitor 1 is spectrum 1. With events on, no "data" array is written, and so the monitor's
    // deflation flag has no effect.
    if (s.events) nx_events(m.id, s, 1, {{901}}, tof(s), H5T_STD_I32LE, false, 0);
    else nx_numbers(m.id, "data", H5T_STD_I32LE, count_dims(s, 1, true), counts_of(s, 1, 1), "",
                    s.gzip_monitor1 ? 6 : 0);
    nx_numbers(m.id, "detector_number", H5T_STD_I32LE, {}, {901});
    nx_numbers(m.id, "distance", H5T_IEEE_F64LE, {}, {-1.5}, "m");
  }
  {
    NxOut m = nx_group(entry.id, "monitor_2", "NXmonitor");
    if (s.events)
      nx_events(m.id, s, 2, {{0}}, s.monitor2_own_tof ? nx_monitor2_tof(s) : tof(s), H5T_STD_I32LE,
                false, 0);
    else nx_numbers(m.id, "data", H5T_STD_I32LE, count_dims(s, 1, true), counts_of(s, 2, 1));
    // Written for events as well as for counts, and the events above are spread over these same
    // boundaries. Without the flag the monitor has no boundaries of its own in the file.
    if (s.monitor2_own_tof) nx_numbers(m.id, "time_of_flight", H5T_IEEE_F64LE,
                                       {static_cast<hsize_t>(s.ntc + 1)}, nx_monitor2_tof(s), "us");
  }
  NxOut inst = nx_group(entry.id, "instrument", "NXinstrument");
  nx_text(inst.id, "name", "NXTEST");
  const std::int32_t r1 = s.bank1_rows, r2 = s.bank2_rows;
  {
    NxOut b = nx_group(inst.id, "bank1", spoil == "no_detector_group" ? "NXcollection" : "NXdetector");
    if (s.events) {
      std::vector<std::vector<double>> ids;
      for (std::int32_t r = 0; r < r1; ++r) ids.push_back({101.0 + r});
      // Bank1 starts at spectrum 3, after the two monitors, and bank2 at 3 + r1. The ids here must
      // agree with the detector_number values written further down.
      nx_events(b.id, s, 3, ids, tof(s), H5T_STD_U32LE, false, 0);
    } else if (spoil == "data_rank_1") {
      nx_numbers(b.id, "data", H5T_STD_I32LE, {static_cast<hsize_t>(s.ntc)}, std::vector<double>(static_cast<std::size_t>(s.ntc), 1));
    } else {
      std::vector<double> c = counts_of(s, 3, r1);
      // Element 5 is the sixth value of the flat block: with the default 6 channels, spectrum 3 in
      // channel 6. The signed type is chosen below for this case even when uint32_bank1 is set, as
      // an unsigned one cannot hold -3.
      if (spoil == "negative_count") c[5] = -3;
      const hid_t type = spoil == "float_counts" ? H5T_IEEE_F32LE
                         : spoil == "negative_count" ? H5T_STD_I32LE
                         : s.uint32_bank1 ? H5T_STD_U32LE : H5T_STD_I32LE;
      nx_numbers(b.id, "data", type, count_dims(s, r1, false), c, "", s.gzip_bank1 ? 6 : 0, false,
                 static_cast<hsize_t>(s.chunk_rows));
    }
    std::vector<double> num, dist, pol, azi;
    for (std::int32_t r = 0; r < r1; ++r) {
      num.push_back(101 + r);
      // Units and stored types differ between the banks: millimetres and radians here, metres in
      // bank2, which has no azimuthal angle.
      dist.push_back(1000.0 + 10 * r);  // millimetres
      pol.push_back(30.0 + r);
      azi.push_back(0.25 * r);  // radians
    }
    // "rows_by_1": one detector to a row written as [rows, 1].
    std::vector<hsize_t> shape = {static_cast<hsize_t>(r1)};
    if (spoil == "rows_by_1") shape.push_back(1);
    nx_numbers(b.id, "detector_number", H5T_STD_I32LE, shape, num);
    nx_numbers(b.id, "distance", H5T_IEEE_F64LE, {static_cast<hsize_t>(r1)}, dist, "mm");
    nx_numbers(b.id, "polar_angle", H5T_IEEE_F32LE, shape, pol, "degrees");
    nx_numbers(b.id, "azimuthal_angle", H5T_IEEE_F64LE, {static_cast<hsize_t>(r1)}, azi,
               spoil == "unknown_unit" ? "furlongs" : "rad");
    std::vector<double> b1 = tof(s);
    // Leaves ntc boundaries instead of ntc + 1. The shape is taken from the vector, so the dataset
    // itself is consistent and only disagrees with the counts.
    if (spoil == "tof_length") b1.pop_back();
    nx_numbers(b.id, "time_of_flight", H5T_IEEE_F64LE, {b1.size()}, b1, "microseconds");
  }
  {
    NxOut b = nx_group(inst.id, "bank2", spoil == "no_detector_group" ? "NXcollection" : "NXdetector");
    // "unwritten_chunks": bank2's compressed counts never written (every
    // chunk absent, read as the fill value 0); "bad_chunk": its first chunk
    // replaced by bytes that do not inflate.
    if (s.events) {
      // Row r has detectors 201 + 2r and 202 + 2r, except the second row, which has 203 alone. The
      // detector_number table marks the gap with 0.
      std::vector<std::vector<double>> ids;
      for (std::int32_t r = 0; r < r2; ++r)
        ids.push_back(r == 1 ? std::vector<double>{201.0 + 2 * r}
                             : std::vector<double>{201.0 + 2 * r, 202.0 + 2 * r});
      nx_events(b.id, s, 3 + r1, ids, tof(s), H5T_STD_I64LE, true, s.gzip_bank2 ? 6 : 0);
    } else {
      nx_numbers(b.id, "data", H5T_STD_I32LE, count_dims(s, r2, false),
                 spoil == "unwritten_chunks" ? std::vector<double>() : counts_of(s, 3 + r1, r2), "",
                 s.gzip_bank2 ? 6 : 0, false, static_cast<hsize_t>(s.chunk_rows));
    }
    if (spoil == "bad_chunk" || spoil == "bad_last_chunk" || spoil == "long_chunk" ||
        spoil == "short_chunk") {
      // These cases need the dataset written just above, deflated: events must be off and
      // gzip_bank2 on, since a raw chunk can only go into a chunked dataset.
      const hid_t d = H5Dopen2(b.id, "data", H5P_DEFAULT);
      const std::vector<hsize_t> dims = count_dims(s, r2, false);
      std::vector<hsize_t> at(dims.size(), 0);
      // Must follow the same clipping as nx_numbers, or the offsets and sizes below would not
      // match the chunks in the file.
      const hsize_t cr = std::min<hsize_t>(static_cast<hsize_t>(s.chunk_rows), dims[dims.size() - 2]);
      // Start of the last chunk, counted in rows: 14 rows in chunks of 5 give 13 / 5 * 5 = 10.
      // With several periods the first index stays 0, so period 1 is the one spoilt.
      if (spoil != "bad_chunk") at[dims.size() - 2] = (dims[dims.size() - 2] - 1) / cr * cr;
      std::vector<unsigned char> bytes;
      if (spoil == "bad_chunk" || spoil == "bad_last_chunk") {
        const char junk[] = "not a deflate stream";
        bytes.assign(junk, junk + sizeof junk);
      } else {
        // A sound stream of one word more or less than the chunk.
        const std::size_t words = static_cast<std::size_t>(cr) * static_cast<std::size_t>(s.ntc) +
                                  (spoil == "long_chunk" ? 1 : 0) - (spoil == "short_chunk" ? 1 : 0);
        const std::vector<std::int32_t> plain(words, 7);
        // On entry to compress2 n is the room in the buffer, and on return the bytes used, so the
        // buffer is cut to it afterwards.
        uLongf n = compressBound(static_cast<uLong>(words * 4));
        bytes.resize(n);
        compress2(bytes.data(), &n, reinterpret_cast<const Bytef*>(plain.data()),
                  static_cast<uLong>(words * 4), 6);
        bytes.resize(n);
      }
      // Puts the bytes in the file as they are, past the deflate filter. The mask of 0 says no
      // filter was skipped, so a reader will try to inflate them.
      H5Dwrite_chunk(d, H5P_DEFAULT, 0, at.data(), bytes.size(), bytes.data());
      H5Dclose(d);
    }
    std::vector<double> num, dist, pol;
    for (std::int32_t r = 0; r < r2; ++r) {
      num.push_back(201 + 2 * r);
      num.push_back(r == 1 ? 0 : 202 + 2 * r);  // row 2 has one detector
      dist.push_back(2.0 + 0.1 * r);
      pol.push_back(90.0 + r);
      pol.push_back(90.5 + r);
    }
    nx_numbers(b.id, "detector_number", H5T_STD_I64LE, {static_cast<hsize_t>(r2), 2}, num);
    nx_numbers(b.id, "distance", H5T_IEEE_F32LE, {static_cast<hsize_t>(r2)}, dist, "metre");
    nx_numbers(b.id, "polar_angle", H5T_IEEE_F64LE, {static_cast<hsize_t>(r2), 2}, pol, "deg");
    nx_numbers(b.id, "dead_time", H5T_IEEE_F64LE, {}, {0.002}, "ms");
    // The same boundaries in milliseconds (or, spoilt, shifted).
    nx_numbers(b.id, "time_of_flight", H5T_IEEE_F64LE, {static_cast<hsize_t>(s.ntc + 1)},
               spoil == "tof_differs" ? tof(s, 0.001, s.tof0 + 1.0) : tof(s, 0.001), "ms");
  }
}

// Takes the sizes, periods, first boundary and count settings from the plan, but not `events`,
// `spoil`, the deflation flags or monitor2_own_tof.
void write_nx_old_layout(const std::string& path, const NxRunPlan& s) {
  const std::int32_t rows = s.bank1_rows + s.bank2_rows;
  NxOut f = nx_create(path);
  NxOut entry = nx_group(f.id, "raw_data_1", "NXentry");
  nx_text(entry.id, "title", "older layout", true);
  nx_text(entry.id, "start_time", "2023-11-05T08:30:00", true);
  nx_text(entry.id, "entry_identifier", "77", true);
  {
    NxOut m = nx_group(entry.id, "monitor_1", "NXmonitor");
    nx_numbers(m.id, "data", H5T_STD_I32LE, count_dims(s, 1, true), counts_of(s, 1, 1));
  }
  {
    NxOut m = nx_group(entry.id, "monitor_2", "NXmonitor");
    nx_numbers(m.id, "data", H5T_STD_I32LE, count_dims(s, 1, true), counts_of(s, 2, 1));
    // Monitor 2 starts at 200 with the plan's step, so its boundaries are evenly spaced here: 200,
    // 300, 400 and so on by default.
    nx_numbers(m.id, "time_of_flight", H5T_IEEE_F32LE, {static_cast<hsize_t>(s.ntc + 1)},
               tof(s, 1.0, 200.0), "microsecond", 0, true);
  }
  {
    NxOut d = nx_group(entry.id, "data", "NXdata");
    nx_attr(d.id, "signal", "counts", true);
    // Both banks lie in one array, spectrum 3 first, so a row has the same counts as in the usual
    // layout although the bank division is gone.
    nx_numbers(d.id, "counts", H5T_STD_I32LE, count_dims(s, rows, false), counts_of(s, 3, rows));
    nx_numbers(d.id, "time_of_flight", H5T_IEEE_F32LE, {static_cast<hsize_t>(s.ntc + 1)}, tof(s),
               "microsecond", 0, true);
  }
  NxOut inst = nx_group(entry.id, "instrument", "NXinstrument");
  {
    NxOut src = nx_group(inst.id, "source", "NXsource");
    // The source distance is negative and in centimetres: -1150 cm is -11.5 m.
    nx_numbers(src.id, "distance", H5T_IEEE_F64LE, {1}, {-1150.0}, "cm", 0, true);
  }
  NxOut det = nx_group(inst.id, "detector_1", "NXdetector");
  std::vector<double> pol, dist;
  for (std::int32_t r = 0; r < rows; ++r) {
    pol.push_back(40.0 + r);
    dist.push_back(1.5);
  }
  nx_numbers(det.id, "polar_angle", H5T_IEEE_F32LE, {static_cast<hsize_t>(rows)}, pol, "degree", 0, true);
  // One distance serves all rows, whereas the polar angle above has a value for each row.
  nx_numbers(det.id, "distance", H5T_IEEE_F32LE, {1}, {1.5}, "m", 0, true);
}
