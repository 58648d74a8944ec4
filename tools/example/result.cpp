// Reading the result files back.
#include "example/result.h"

#include <filesystem>
#include <stdexcept>

#include "text/text.h"

namespace {

namespace fs = std::filesystem;

void open_result(InFile& f, const fs::path& p) {
  if (!open_in(f, p.string())) throw std::runtime_error("cannot open " + p.string());
}

// Records of two integers (spectrum, value) until the end of the file; the
// rest of each record is passed over. Spectra outside 1..limit are refused.
void read_pairs(InFile& f, std::vector<std::int32_t>& into, std::int32_t& count) {
  // The count is of records, not of distinct spectra: a spectrum listed twice keeps its last value
  // but adds 2.
  count = 0;
  for (;;) {
    std::int32_t s = 0, v = 0;
    const ReadStatus st = read_free(f, {pi(s), pi(v)}, true);
    if (st == ReadStatus::end) return;
    if (st == ReadStatus::error) throw std::runtime_error("unreadable record in " + f.name);
    // Checked before the vector grows, since `s` decides its size; this caps it at 1000001
    // elements.
    if (s < 1 || s > 1000000)
      throw std::runtime_error("spectrum number " + std::to_string(s) + " in " + f.name);
    // Spectra skipped by the file read as 0: a first record for spectrum 5 grows a one-element
    // vector to 6, with 1 to 4 zero.
    if (static_cast<std::size_t>(s) >= into.size()) into.resize(static_cast<std::size_t>(s) + 1, 0);
    into[static_cast<std::size_t>(s)] = v;
    ++count;
  }
}

void skip_records(InFile& f, int n) {
  std::string rec;
  for (int i = 0; i < n; ++i)
    if (!read_record(f, rec)) throw std::runtime_error(f.name + " ends within its heading");
}

std::vector<std::int32_t> read_marks(const fs::path& p, std::int32_t& count) {
  InFile f;
  open_result(f, p);
  // Starts with the unused element 0, so an existing file without records gives a vector of size
  // 1, distinct from the empty one of a missing file.
  std::vector<std::int32_t> marks(1, 0);
  read_pairs(f, marks, count);
  close_in(f);
  return marks;
}

// The result files of one screened run; a missing file leaves its vectors
// empty (the result is then not current, and says so).
RunResult read_run(const fs::path& dir, const JobRun& job) {
  RunResult run;
  run.name = job.name;
  run.stem = job.stem;
  const fs::path rat = dir / (job.stem + ".rat");
  std::error_code ec;
  // open_result throws on a file it cannot open, so existence is tested first for files that may
  // be absent.
  if (fs::exists(rat, ec)) {
    InFile f;
    open_result(f, rat);
    skip_records(f, 4);
    run.ratio.assign(1, 0.0f);
    run.error.assign(1, 0.0f);
    for (;;) {
      std::int32_t s = 0;
      float r = 0.0f, e = 0.0f;
      const ReadStatus st = read_free(f, {pi(s), pr(r), pr(e)}, true);
      if (st == ReadStatus::end) break;
      if (st == ReadStatus::error) throw std::runtime_error("unreadable record in " + f.name);
      // The vector's size is the next spectrum expected, because element 0 is a filler: after
      // spectra 1 and 2 it is 3. A gap, a repeat or a wrong start is therefore refused.
      if (s != static_cast<std::int32_t>(run.ratio.size()))
        throw std::runtime_error("spectrum " + std::to_string(s) + " out of order in " + f.name);
      run.ratio.push_back(r);
      run.error.push_back(e);
    }
    close_in(f);
  }
  const fs::path bad = dir / (job.stem + ".bad");
  if (fs::exists(bad, ec)) run.mark = read_marks(bad, run.nmark);
  return run;
}

}  // namespace

ScreeningResult read_result(const std::string& dir) {
  const fs::path d = dir;
  ScreeningResult res;
  res.control = read_job_control(dir);
  std::int32_t n = 0;
  // Opened without an existence test, as is spike.dat below, so a missing file ends the whole read
  // with an exception.
  res.mark = read_marks(d / "spec.bad", n);
  res.nspec = n;
  res.files.push_back("spec.bad");
  {
    InFile f;
    open_result(f, d / "spike.dat");
    skip_records(f, 4);
    res.spikes.assign(1, 0);
    read_pairs(f, res.spikes, res.nspike);
    close_in(f);
    res.files.push_back("spike.dat");
  }
  for (const JobRun& r : screened_runs(res.control)) res.runs.push_back(read_run(d, r));
  // Only ever lengthened. Records for spectra 1, 2 and 2 give nspec = 3 but a vector of 3
  // elements, which grows to 4 so that mark[nspec] exists.
  if (res.mark.size() < static_cast<std::size_t>(res.nspec) + 1)
    res.mark.resize(static_cast<std::size_t>(res.nspec) + 1, 0);
  // Brought to the length of `mark` so that one spectrum index fits both; entries beyond it are
  // cut off, while nspike still counts their records.
  res.spikes.resize(res.mark.size(), 0);
  std::error_code ec;
  for (const RunResult& r : res.runs) {
    for (const char* ext : {".bad", ".grp", ".rat"})
      if (fs::exists(d / (r.stem + ext), ec)) res.files.push_back(r.stem + ext);
  }
  // A groups name containing "*" stands for groups_def.dat, and the ".cal" file listed below is
  // named after whichever applies.
  const std::string groups = res.control.groups_file.find('*') != std::string::npos
                                 ? std::string("groups_def.dat")
                                 : res.control.groups_file;
  // These files are optional: those present are listed by name, and their contents are not read
  // here.
  for (const std::string& extra :
       {std::string("morlavine.log"), std::string("varnek_run_par.dat"), std::string("deadtime.cor"),
        std::string("varnek_sam_tcb.dat"), std::string("varnek_calib.dat"), std::string("varnek_grp.dat"),
        groups + ".cal", std::string("get_ratio_new.dat")})
    if (fs::exists(d / extra, ec)) res.files.push_back(extra);
  res.stale = stale_results(dir, res.control);
  return res;
}

