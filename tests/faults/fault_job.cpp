/*
 * Builds a four-run job with planted count anomalies on disk, starts a command in its work
 * directory, and gathers the files it leaves. write_job lays out the inputs, run_in starts a
 * command there through the shell, and snapshot reads back whatever result_files lists, the list
 * plant_old_versions also goes by. complete_results puts these together for one undisturbed job
 * and keeps its files and duration, from which whole_versions picks the contents a file can have
 * when written whole.
 */
#include "fault_job.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "rawwriter/raw_writer.h"
#include "support/support.h"

namespace faults {

namespace {

// These sizes are tied to literals below: the groups end at spectrum 600, the odd spectra in
// count() lie within range, and result_files() spells out runs 2 to 4.
constexpr std::int32_t nspec = 600;
constexpr std::int32_t nchan = 400;
constexpr std::int32_t nrun = 4;

// Quotes for the shell; the string itself must hold no single quote.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Counts of spectrum s (from 1), channel c of run r (from 1): a smooth shape
// that follows the monitor (spectrum 1) from run to run within 0.5 %, with a
// dead spectrum in run 3, a hot one in run 2 and a spike in run 4. Runs 3
// and 4 are compressed.
std::int32_t count(std::int32_t s, std::int32_t c, std::int32_t r) {
  const std::int32_t base = 500 + (s * 37 + c * 11) % 100 + 50 * ((c / 7) % 3);
  const double scale = 1.0 + 0.1 * (r - 1);
  // The remainder runs from 0 to 10, so the scatter is -0.005 to 0.005; run 1 and spectrum 1 get
  // none, which leaves the monitor exactly on the scale.
  const double scatter = r == 1 || s == 1 ? 0.0 : ((s * 7919 + r * 104729) % 11 - 5) / 1000.0;
  double v = base * scale * (1.0 + scatter);
  if (r == 3 && s == 50) v = 0.0;
  if (r == 2 && s == 120) v *= 2.0;
  // Here base is 600, scale 1.3 and scatter -0.004, so 776.88 becomes 15537.6 and is stored as
  // 15538.
  if (r == 4 && s == 200 && c == 100) v *= 20.0;
  return static_cast<std::int32_t>(v + 0.5);
}

RawRun run(std::int32_t r) {
  RawRun run = sample_run(nspec, nspec, nchan);
  run.run_number = 1000 + r;
  run.rvpb[23] = 14.0f;
  // Blocks of 200 entries get 1, 2 and 3, with the same upper bounds as the groups in write_job.
  for (std::int32_t d = 0; d < nspec; ++d) run.crat[static_cast<std::size_t>(d)] = 1 + d / 200;
  for (std::int32_t s = 1; s <= nspec; ++s)
    for (std::int32_t c = 1; c <= nchan; ++c)
      run.counts[static_cast<std::size_t>(s)][static_cast<std::size_t>(c)] = count(s, c, r);
  run.compression = r >= 3 ? 1 : 0;
  // The open reads the first word of the notes section, the last section of
  // the file: run 2 has one, so that a cut anywhere makes its open fail; the
  // others have none, so that a cut in their counts is found by the reads of
  // the counts.
  run.has_notes = r == 2;
  if (run.has_notes) run.notes = {"fault injection job"};
  return run;
}

}  // namespace

// Run 1 is the reference and has no .rat, .bad or .grp of its own.
const std::vector<std::string>& result_files() {
  static const std::vector<std::string> files = {
      "varnek_run_par.dat", "deadtime.cor", "varnek_sam_tcb.dat", "varnek_calib.dat",
      "varnek_grp.dat",     "groups.grp.cal", "get_ratio_new.dat", "run2.rat",
      "run3.rat",           "run4.rat",       "spec.bad",          "run2.bad",
      "run3.bad",           "run4.bad",       "spike.dat",         "run2.grp",
      "run3.grp",           "run4.grp"};
  return files;
}

void write_job(const fs::path& data, const fs::path& work) {
  fs::create_directories(data);
  fs::create_directories(work);
  for (std::int32_t r = 1; r <= nrun; ++r)
    write_raw((data / ("run" + std::to_string(r) + ".raw")).string(), run(r));
  // The data directory is given relative to the work directory, where the job runs: sibling
  // directories data and work give "../data/".
  std::string c =
      "'x' '!' '../'\n"
      "FAULTINST ! instrument\n"
      "fault injection job !\n" +
      fs::relative(fs::absolute(data), fs::absolute(work)).string() +
      "/ ! data directory\n"
      "none ! no calibration file\n"
      "groups.grp !\n"
      "1   ! monitor spectrum\n"
      "2  -1\n"
      "5.0\n"
      "3.0  2.0  ! screening limits\n"
      "1\n";
  for (std::int32_t r = 1; r <= nrun; ++r) c += "run" + std::to_string(r) + ".raw 1 !\n";
  write_file(work / "morlavine.dat", c);
  // The groups start at spectrum 2, leaving out the monitor.
  write_file(work / "groups.grp", "3\n2 2 200\n2 201 400\n2 401 600\n");
}

std::map<std::string, std::string> snapshot(const fs::path& work) {
  std::map<std::string, std::string> files;
  for (const std::string& f : result_files()) {
    std::error_code ec;
    // A file that is absent gets no entry, which keeps it distinct from an empty one.
    if (fs::is_regular_file(work / f, ec)) files[f] = read_file(work / f);
  }
  return files;
}

namespace {
double g_complete_seconds = 0.0;
}

// The first success is kept and later calls ignore their scratch. A failed job returns an empty
// map, and the next call tries again. The scratch path must be absolute, since run_in redirects
// after its cd.
const std::map<std::string, std::string>& complete_results(const fs::path& scratch) {
  static std::map<std::string, std::string> results;
  if (results.empty()) {
    const fs::path work = scratch / "complete" / "work";
    write_job(scratch / "complete" / "data", work);
    const auto t0 = std::chrono::steady_clock::now();
    const int status = run_in(work, quoted(binary()), scratch / "complete.out", scratch / "complete.err");
    g_complete_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != 0) return results;
    results = snapshot(work);
  }
  return results;
}

// Zero until complete_results has run a job; the time includes starting the shell.
double complete_seconds() { return g_complete_seconds; }

std::vector<std::string> whole_versions(const std::string& name,
                                        const std::map<std::string, std::string>& complete) {
  std::vector<std::string> v;
  const auto add = [&](const std::string& f) {
    const auto it = complete.find(f);
    if (it != complete.end()) v.push_back(it->second);
  };
  // spec.bad is rewritten after each run, so it may also equal an earlier run's .bad file: the
  // candidates are run2.bad, run3.bad, then the final spec.bad.
  if (name == "spec.bad") {
    for (std::int32_t r = 2; r < nrun; ++r) add("run" + std::to_string(r) + ".bad");
  }
  add(name);
  return v;
}

std::string old_version(const std::string& name) {
  return "old version of " + name + " from an earlier run\r\n";
}

void plant_old_versions(const fs::path& work) {
  for (const std::string& f : result_files()) write_file(work / f, old_version(f));
}

std::vector<std::string> leftovers(const fs::path& work) {
  // The whole name must match, as .morlavine_new.123.4.tmp does.
  static const std::regex tmp(R"(\.morlavine_new\.[0-9]+\.[0-9]+\.tmp)");
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(work)) {
    const std::string n = e.path().filename().string();
    if (std::regex_match(n, tmp)) found.push_back(n);
  }
  return found;
}

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr && *b != '\0' ? b : MV_BINARY;
}

// The redirections belong to the command, not to the cd: if the cd fails, neither output file is
// created.
int run_in(const fs::path& work, const std::string& command, const fs::path& out_file,
           const fs::path& err_file) {
  return run_command("cd " + quoted(work.string()) + " && " + command + " > " +
                     quoted(out_file.string()) + " 2> " + quoted(err_file.string()));
}

// Tries once per process whether a directory can be bound onto itself and remounted read-only; a
// touch that still succeeds counts as failure. The private mount namespace keeps the mounts away
// from the rest of the system.
bool can_mount() {
  static const int ok = [] {
    const fs::path probe = fs::temp_directory_path() / ("mvfaults-probe-" + std::to_string(::getpid()));
    fs::create_directories(probe);
    const std::string d = probe.string();  // a temporary path: no blank, no quote
    const int st = run_command("unshare -m sh -c \"mount --bind " + d + " " + d +
                               " && mount -o remount,bind,ro " + d + " " + d + " && ! touch " + d +
                               "/x\" > /dev/null 2>&1");
    std::error_code ec;
    fs::remove_all(probe, ec);
    return st == 0 ? 1 : 0;
  }();
  return ok == 1;
}

}  // namespace faults
