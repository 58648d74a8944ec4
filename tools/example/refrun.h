// What the tools read from the job's reference run through the RAW library
// (which reads NeXus runs too): the detector table the masks need, and the
// time channels the spike search weighs its counts with.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The RAW library holds file names in 256 characters and opens them whole,
// as the job does.
constexpr std::size_t max_raw_path = 256;

struct ReferenceRun {
  std::string path;
  std::int32_t nsp1 = 0;  // spectra of one period
  std::int32_t nper = 0;  // periods
  std::int32_t ntc = 0;   // time channels
  std::vector<std::int32_t> spectrum_of_det, udet;  // [d - 1]
  // The time channels, as the job computes them from this run: boundaries
  // tcb[1 .. ntc + 1] and widths tcw[1 .. ntc] in microseconds (element 0
  // unused), and the monitors binned unlike the detectors (a NeXus run) with
  // their own boundaries own_tcb[i][1 .. ntc + 1] and widths own_tcw[i][1 ..
  // ntc]. Empty when they cannot be read; `channels_why` says why.
  std::vector<float> tcb, tcw;
  std::vector<std::int32_t> own_spec;
  std::vector<std::vector<float>> own_tcb, own_tcw;
  std::string channels_why;
};

// Reads the reference run at `path`. Throws std::runtime_error naming the
// file when it is missing, is no run file the library can open, or lacks its
// detector table; a time-channel table that cannot be read leaves tcb and tcw
// empty.
ReferenceRun read_reference_run(const std::string& path);

// The path of a run of the job in `dir`: the data directory, then the run name.
std::string run_path(const std::string& dir, const std::string& data_dir, const std::string& name);

// The counts of a run, the file opened once (the RAW library holds one run
// file open at a time) and read by blocks of consecutive spectra:
// open_run_counts opens the run at `path`, false (with the reason in `why`)
// when it cannot be opened or holds another number of time channels than
// ntc; read_run_counts reads file spectra first .. first + n - 1 (0-based,
// periods laid end to end) of it, ntc + 1 words each, into `counts`; false
// when they cannot be read, `why` naming the first spectrum that cannot
// (a block that fails is read again spectrum by spectrum for it);
// close_run_counts closes it.
bool open_run_counts(const std::string& path, std::int32_t ntc, std::string& why);
bool read_run_counts(const std::string& path, std::int32_t ntc, std::int32_t first, std::int32_t n,
                     std::vector<std::int32_t>& counts, std::string& why);
void close_run_counts();
