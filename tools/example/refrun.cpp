// Reading the job's reference run and the counts of its runs.
#include "example/refrun.h"

#include <filesystem>
#include <stdexcept>

#include "rawfile/rawfile.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

// Asks for a single value and also tests the returned count, because `v` would still be 0 if the
// library reported success without delivering anything. The exception passes through
// read_reference_run, which closes the run file first.
std::int32_t int_item(const std::string& name, const std::string& path, const char* item) {
  std::int32_t v = 0, n = 0, err = raw_error::ok;
  getpari(name, item, &v, 1, n, err);
  if (err != raw_error::ok || n < 1)
    throw std::runtime_error("cannot read " + std::string(item) + " of " + path);
  return v;
}

std::vector<std::int32_t> int_table(const std::string& name, const std::string& path, const char* item,
                                    std::int32_t ndet) {
  // Sized to `ndet` before the call, since getpari writes straight into the vector. The count must
  // match exactly: a short table would leave zeros at its end that look like real entries.
  std::vector<std::int32_t> v(static_cast<std::size_t>(ndet));
  std::int32_t n = 0, err = raw_error::ok;
  getpari(name, item, v.data(), ndet, n, err);
  if (err != raw_error::ok || n != ndet)
    throw std::runtime_error("cannot read the " + std::string(item) + " table (" + std::to_string(ndet) +
                             " detectors) of " + path);
  return v;
}

// Sum and difference of clock ticks with two's-complement wrap-around, as
// the acquisition system forms them.
std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  // Signed overflow is undefined in C++, while unsigned arithmetic is taken modulo 2^32, so the
  // operands are added as unsigned. For example, 2147483647 + 1 gives -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// The time channels of the open run: a RAW run gives its boundaries in
// clock ticks of 1/32 microsecond, scaled by the prescale and shifted by the
// acquisition delay (parameter 24); a NeXus run gives them in microseconds,
// with the monitors binned unlike the detectors apart.
void read_channels(const std::string& name, const std::string& path, ReferenceRun& r) {
  // There is one boundary more than there are channels, and both vectors carry an unused element
  // 0. With ntc = 3, ntcb is 4, `tcb` has 5 elements (1 to 4 used) and `tcw` has 4 (1 to 3 used).
  const std::int32_t ntcb = r.ntc + 1;
  std::int32_t got = 0, err = raw_error::ok;
  std::vector<float> tcb(static_cast<std::size_t>(ntcb) + 1, 0.0f), tcw(static_cast<std::size_t>(ntcb), 0.0f);
  if (open_file_is_nexus()) {
    getparr(name, "TCB1", &tcb[1], ntcb, got, err);
    if (err != raw_error::ok || got != ntcb) throw std::runtime_error("cannot read TCB1 of " + path);
    for (std::int32_t k = 1; k <= r.ntc; ++k)
      tcw[static_cast<std::size_t>(k)] = tcb[static_cast<std::size_t>(k) + 1] - tcb[static_cast<std::size_t>(k)];
    // TCBS is read twice: the integer call gives the list kept as own_spec, at most 64 entries,
    // and the real call below gives the boundaries, ntcb values for each entry laid end to end.
    std::vector<std::int32_t> own(64, 0);
    getpari(name, "TCBS", own.data(), static_cast<std::int32_t>(own.size()), got, err);
    if (err != raw_error::ok) throw std::runtime_error("cannot read TCBS of " + path);
    own.resize(static_cast<std::size_t>(got));
    if (!own.empty()) {
      std::vector<float> b(own.size() * static_cast<std::size_t>(ntcb));
      getparr(name, "TCBS", b.data(), static_cast<std::int32_t>(b.size()), got, err);
      if (err != raw_error::ok || got != static_cast<std::int32_t>(b.size()))
        throw std::runtime_error("cannot read the boundaries of the monitors binned apart in " + path);
      for (std::size_t i = 0; i < own.size(); ++i) {
        std::vector<float> w(static_cast<std::size_t>(ntcb), 0.0f), t(static_cast<std::size_t>(ntcb) + 1, 0.0f);
        // `bi` counts from 0 while `t` and `w` count from 1, so boundary k is bi[k - 1] and the
        // width of channel k is bi[k] - bi[k - 1]. With ntcb = 4, the boundaries of entry 1 start
        // at b[4].
        const float* bi = b.data() + i * static_cast<std::size_t>(ntcb);
        for (std::int32_t k = 1; k <= ntcb; ++k) t[static_cast<std::size_t>(k)] = bi[k - 1];
        for (std::int32_t k = 1; k <= r.ntc; ++k) w[static_cast<std::size_t>(k)] = bi[k] - bi[k - 1];
        r.own_tcb.push_back(std::move(t));
        r.own_tcw.push_back(std::move(w));
      }
      r.own_spec = own;
    }
  } else {
    // Both tables are filled from element 1, so that daep[24] is parameter 24 and raw[k] is
    // boundary k.
    std::vector<std::int32_t> raw(static_cast<std::size_t>(ntcb) + 1, 0), daep(65, 0);
    std::int32_t prescale = 0;
    getpari(name, "TCB1", &raw[1], ntcb, got, err);
    if (err != raw_error::ok || got != ntcb) throw std::runtime_error("cannot read TCB1 of " + path);
    getpari(name, "PRE1", &prescale, 1, got, err);
    if (err != raw_error::ok || got != 1) throw std::runtime_error("cannot read PRE1 of " + path);
    getpari(name, "DAEP", &daep[1], 64, got, err);
    if (err != raw_error::ok) throw std::runtime_error("cannot read DAEP of " + path);
    // Microseconds per tick: a prescale of 8 gives 0.25.
    const float f = 0.03125f * static_cast<float>(prescale);
    // The delay counts in units of 128 ticks and is multiplied as unsigned so that a large value
    // wraps. It is added before the scaling, so the prescale acts on it too: with a delay of 10
    // and a prescale of 8, a raw boundary of 400 becomes 0.25 * (1280 + 400) = 420 microseconds.
    const std::int32_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(daep[24]) * 128u);
    for (std::int32_t k = 1; k <= ntcb; ++k)
      tcb[static_cast<std::size_t>(k)] = f * static_cast<float>(wrap_add(offset, raw[static_cast<std::size_t>(k)]));
    // Widths come from the raw ticks, where the offset cancels, and not from the rounded floats in
    // `tcb`. The difference is thus exact before it is scaled.
    for (std::int32_t k = 1; k <= r.ntc; ++k)
      tcw[static_cast<std::size_t>(k)] =
          f * static_cast<float>(wrap_sub(raw[static_cast<std::size_t>(k) + 1], raw[static_cast<std::size_t>(k)]));
  }
  // Stored only after every read has succeeded, so an exception above leaves both vectors of `r`
  // empty, which is how callers recognise missing channels.
  r.tcb = std::move(tcb);
  r.tcw = std::move(tcw);
}

void check_path(const std::string& path, const char* what) {
  std::error_code ec;
  // With the error code given, a failing lookup does not throw but yields false, so a directory or
  // an unreachable path is also reported as missing.
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error(std::string(what) + " " + path + " is missing");
  if (path.size() > max_raw_path)
    throw std::runtime_error("the path of " + std::string(what) + " " + path + " is longer than " +
                             std::to_string(max_raw_path) + " characters");
}

}  // namespace

std::string run_path(const std::string& dir, const std::string& data_dir, const std::string& name) {
  // `data_dir` and `name` are joined as plain text, so `data_dir` must bring its own separator:
  // "job", "data/" and "a.raw" give job/data/a.raw. If the joined text is an absolute path, `dir`
  // drops out.
  return (fs::path(dir) / (data_dir + name)).string();
}

ReferenceRun read_reference_run(const std::string& path) {
  check_path(path, "the reference run");
  const std::string name = fixed_text(path, 256);
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = raw_error::ok;
  try {
    open_data_file(name, ntc1, ndet, nuse, err);
  } catch (const std::exception& e) {
    // Turns whatever exception the library raised into the std::runtime_error that callers are
    // promised.
    throw std::runtime_error(e.what());
  }
  if (err != raw_error::ok) throw std::runtime_error("cannot open the reference run " + path + " as a run file");
  ReferenceRun r;
  r.path = path;
  try {
    r.nsp1 = int_item(name, path, "NSP1");
    r.nper = int_item(name, path, "NPER");
    r.ntc = ntc1;
    // Checked before `ndet` sizes the tables: a negative count would turn into an enormous size_t.
    if (ndet < 1 || ndet > 10000000)
      throw std::runtime_error("the reference run " + path + " gives " + std::to_string(ndet) + " detectors");
    r.spectrum_of_det = int_table(name, path, "SPEC", ndet);
    r.udet = int_table(name, path, "UDET", ndet);
    // The upper bound keeps ntc + 1 from overflowing and limits the allocations in read_channels.
    if (r.ntc >= 1 && r.ntc < 10000000) {
      try {
        read_channels(name, path, r);
      } catch (const std::exception& e) {
        // A failure here is kept as text and not passed on, because the detector tables already
        // read remain usable without time channels.
        r.channels_why = e.what();
      }
    } else {
      r.channels_why = "the reference run " + path + " gives " + std::to_string(r.ntc) + " time channels";
    }
  } catch (...) {
    // The library holds one run file open at a time, so it is closed on failure as well, before
    // the exception leaves.
    close_data_file();
    throw;
  }
  close_data_file();
  return r;
}

// After true the file stays open for any number of read_run_counts calls, and the caller must
// finish with close_run_counts.
bool open_run_counts(const std::string& path, std::int32_t ntc, std::string& why) {
  try {
    check_path(path, "the run");
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  const std::string name = fixed_text(path, 256);
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = raw_error::ok;
  try {
    open_data_file(name, ntc1, ndet, nuse, err);
    if (err != raw_error::ok) {
      why = "cannot open " + path + " as a run file";
      return false;
    }
  } catch (const std::exception& e) {
    close_data_file();
    why = e.what();
    return false;
  }
  // read_run_counts lays out its buffer from the caller's `ntc`, so a run with another channel
  // count must not get that far.
  if (ntc1 != ntc) {
    close_data_file();
    why = path + " has " + std::to_string(ntc1) + " time channels, the reference run " + std::to_string(ntc);
    return false;
  }
  return true;
}

bool read_run_counts(const std::string& path, std::int32_t ntc, std::int32_t first, std::int32_t n,
                     std::vector<std::int32_t>& counts, std::string& why) {
  const std::string name = fixed_text(path, 256);
  // Each spectrum takes ntc + 1 words. With ntc = 3, first = 10 and n = 2 the buffer holds 8
  // words, and spectrum 11 starts at word (11 - 10) * 4 = 4.
  const auto words = static_cast<std::size_t>(ntc) + 1;
  auto read = [&](std::int32_t from, std::int32_t spectra) {
    std::int32_t err = raw_error::ok;
    getdat(name, from, spectra, counts.data() + static_cast<std::size_t>(from - first) * words,
           static_cast<std::int32_t>(static_cast<std::size_t>(spectra) * words), err);
    return err;
  };
  try {
    // Inside the try block so that a failed allocation also ends up in `why`.
    counts.assign(static_cast<std::size_t>(n) * words, 0);
    const std::int32_t err = read(first, n);
    // The code runid_00000 counts as success, here and in the single reads below.
    if (err == raw_error::ok || err == raw_error::runid_00000) return true;
    // The first spectrum that cannot be read, and why.
    for (std::int32_t s = first; s < first + n; ++s) {
      const std::int32_t e = read(s, 1);
      if (e != raw_error::ok && e != raw_error::runid_00000) {
        why = "cannot read file spectrum " + std::to_string(s) + " of " + path + " (error code " +
              std::to_string(e) + ")";
        return false;
      }
    }
    // Reached when the block failed although each spectrum could be read alone; the call still
    // fails, naming the whole range and the block's error code.
    why = "cannot read file spectra " + std::to_string(first) + " to " + std::to_string(first + n - 1) + " of " +
          path + " (error code " + std::to_string(err) + ")";
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Drops partly filled counts, so that a failed call never leaves data that could be taken for a
  // spectrum.
  counts.clear();
  return false;
}

void close_run_counts() { close_data_file(); }
