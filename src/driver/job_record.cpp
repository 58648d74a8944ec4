// The job record: the job's inputs and results by name, size and content
// hash (driver/file_hash.h), written last through a temporary file.
#include "driver/job_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "driver/file_hash.h"
#include "driver/morlavine_new.h"
#include "records/records.h"
#include "text/diagnostics.h"
#include "text/json.h"
#include "text/text.h"
#include "threads/threads.h"

namespace {

struct FileSeen {
  std::string name;     // as the control file gives it ("" : none)
  std::string path;     // the file read ("" : none could be found)
  std::uint64_t size = 0;
  std::string hash;     // "" : not hashed (the reason in `why`)
  std::string why;
};

struct JobNotes {
  std::vector<std::string> command_line;
  std::string version;
  std::string tof_bins_text;
  bool tof_bins_given = false;
  std::vector<float> tof_bins;
  double l1 = -1;  // --l1 in metres; -1: not given
  bool have_control = false;
  FileSeen control;
  FileSeen calibration, groups;
  struct Run {
    std::string name;
    std::int32_t period = 0;
    std::string path;
  };
  std::vector<Run> runs;
};

JobNotes g_job;

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The run files' hashes worked out beside the job's last stages, begun
// once the job reads its runs no more (begin_run_hashes).
struct RunHashesApart {
  std::thread thread;
  std::vector<std::string> paths;
  std::vector<FileHash> got;
  // Hashes that no record took (the stages run without the program's end,
  // as the tests and the fuzzers run them) are given up.
  ~RunHashesApart() {
    if (!thread.joinable()) return;
    give_up_hashes_apart(true);
    thread.join();
  }
};
RunHashesApart g_apart;

// The paths of the run files the record hashes, each as often as its runs
// name it.
std::vector<std::string> run_paths() {
  std::vector<std::string> paths;
  for (const JobNotes::Run& r : g_job.runs)
    if (regular_file(r.path)) paths.push_back(r.path);
  return paths;
}

// The hashes worked out apart, when they are those of `paths`; empty when
// none were begun (or they were of other paths). `wanted` false gives them
// up at once.
std::vector<FileHash> end_run_hashes(const std::vector<std::string>& paths, bool wanted) {
  if (!g_apart.thread.joinable()) return {};
  if (!wanted) give_up_hashes_apart(true);
  g_apart.thread.join();
  give_up_hashes_apart(false);
  std::vector<FileHash> got = std::move(g_apart.got);
  const bool same = wanted && g_apart.paths == paths && got.size() == paths.size();
  g_apart.paths.clear();
  g_apart.got.clear();
  if (!same) return {};
  return got;
}

// A length in metres as given to --l1, exactly (shortest form that reads back).
std::string l1_text(double v) {
  char buf[40];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::string jfile(const FileSeen& f) {
  std::string t = "{\"name\": " + (f.name.empty() ? std::string("null") : json_string(f.name)) +
                  ", \"path\": " + (f.path.empty() ? std::string("null") : json_string(f.path));
  if (!f.path.empty()) {
    t += ", \"size\": " + std::to_string(f.size) + ", \"xxh3\": " + (f.hash.empty() ? "null" : json_string(f.hash));
    if (f.hash.empty() && !f.why.empty()) t += ", \"unread\": " + json_string(f.why);
  }
  return t + "}";
}

FileSeen hashed(const std::string& name, const std::string& path) {
  FileSeen f;
  f.name = name;
  if (path.empty() || !regular_file(path)) return f;
  f.path = path;
  const FileHash h = hash_files({path})[0];
  f.hash = h.hex;
  f.size = h.size;
  f.why = h.why;
  return f;
}

// A file of the control file, under its own name or the fallback prefix in
// front of it, as the stages open it.
std::string as_opened(const std::string& name) {
  if (name.empty()) return "";
  if (regular_file(name)) return name;
  const auto plen = static_cast<std::size_t>(std::clamp<std::int32_t>(
      run_par.name_prefix_len, 0, static_cast<std::int32_t>(run_par.name_prefix.size())));
  const std::string fallback(trimmed(fixed_text(run_par.name_prefix.substr(0, plen) + name, 256)));
  return regular_file(fallback) ? fallback : "";
}

const char* status_word(int status) {
  if (status == 0) return "finished";
  if (status == 1) return "stopped";
  if (status > 128) return "interrupted";
  return "failed";
}

}  // namespace

void note_job_start(std::span<const std::string> args, std::string_view version, std::string_view tof_bins_text,
                    const std::vector<float>& tof_bins, double l1) {
  g_job = JobNotes{};
  g_job.command_line.emplace_back("morlavine_new");
  for (const std::string& a : args) g_job.command_line.push_back(a);
  g_job.version = version;
  g_job.tof_bins_text = tof_bins_text;
  g_job.tof_bins_given = !tof_bins.empty();
  g_job.tof_bins = tof_bins;
  g_job.l1 = l1;
}

void note_job_control(const Control& c) {
  g_job.have_control = true;
  g_job.control = hashed("morlavine.dat", "morlavine.dat");
  g_job.runs.clear();
  const std::string dir = run_par.data_dir.substr(
      0, static_cast<std::size_t>(std::clamp<std::int32_t>(run_par.data_dir_len, 0, name_len)));
  for (std::size_t i = 0; i < c.run_name.size(); ++i) {
    JobNotes::Run r;
    r.name = std::string(before_blank(c.run_name[i]));
    r.period = i < c.period.size() ? c.period[i] : 0;
    r.path = std::string(trimmed(fixed_text(dir + r.name, 256)));
    g_job.runs.push_back(r);
  }
  // The calibration and groups files are hashed at the end, as read.
  g_job.calibration.name = std::string(trimmed(c.calib_file));
  std::string groups_name(trimmed(groups.groups_file));
  if (groups_name.find('*') != std::string::npos) groups_name = "groups_def.dat";
  g_job.groups.name = groups_name;
}

void write_job_record(int status, const std::string& reason) {
  const bool finished = status == 0;
  std::vector<std::string> L;
  L.push_back("{");
  L.push_back("  \"format\": \"morlavine.job 2\",");
  L.push_back("  \"program\": \"morlavine_new\",");
  L.push_back("  \"version\": " + json_string(g_job.version) + ",");
  L.push_back("  \"status\": \"" + std::string(status_word(status)) + "\",");
  L.push_back("  \"exit_status\": " + std::to_string(status) + ",");
  L.push_back("  \"reason\": " + (reason.empty() ? std::string("null") : json_string(reason)) + ",");
  {
    std::string args;
    for (const std::string& a : g_job.command_line) args += (args.empty() ? "" : ", ") + json_string(a);
    L.push_back("  \"command_line\": [" + args + "],");
  }
  L.push_back("  \"settings\": {\"tof_bins\": " +
              (g_job.tof_bins_given ? json_string(g_job.tof_bins_text) : std::string("null")) +
              ", \"l1\": " + (g_job.l1 > 0 ? l1_text(g_job.l1) : std::string("null")) +
              ", \"threads\": " + std::to_string(thread_count()) + "},");
  if (g_job.tof_bins_given) {
    std::string b;
    for (std::size_t k = 0; k < g_job.tof_bins.size(); ++k)
      b += (k == 0 ? "" : ", ") + json_number(g_job.tof_bins[k]);
    L.push_back("  \"tof_bins_boundaries\": [" + b + "],");
  } else {
    L.push_back("  \"tof_bins_boundaries\": null,");
  }
  // The reference run's channels, with which every run is screened.
  const std::int32_t ntcb = std::clamp(run_par.ntcb_ref, 0, max_tcb);
  if (ntcb >= 2)
    L.push_back("  \"time_channels\": {\"channels\": " + std::to_string(ntcb - 1) + ", \"first\": " +
                json_number(run_par.tcb_run[1]) + ", \"last\": " + json_number(run_par.tcb_run[ntcb]) + ", \"from\": " +
                (g_job.tof_bins_given ? std::string("\"--tof-bins\"") : std::string("\"the reference run\"")) +
                "},");
  else
    L.push_back("  \"time_channels\": null,");

  if (g_job.have_control) {
    L.push_back("  \"control\": " + jfile(g_job.control) + ",");
    const FileSeen cal = hashed(g_job.calibration.name, as_opened(g_job.calibration.name));
    const FileSeen grp = hashed(g_job.groups.name, as_opened(g_job.groups.name));
    L.push_back("  \"calibration\": " + jfile(cal) + ",");
    L.push_back("  \"groups\": " + jfile(grp) + ",");
  } else {
    L.push_back("  \"control\": null,");
    L.push_back("  \"calibration\": null,");
    L.push_back("  \"groups\": null,");
  }

  // The run files, each once; hashed (over the threads) only for a job that
  // ran to its end, whose record may be relied on.
  std::vector<FileSeen> runs;
  for (const JobNotes::Run& r : g_job.runs) {
    FileSeen f;
    f.name = r.name;
    if (regular_file(r.path)) f.path = r.path;
    struct stat st {};
    if (!f.path.empty() && ::stat(f.path.c_str(), &st) == 0) f.size = static_cast<std::uint64_t>(st.st_size);
    runs.push_back(f);
  }
  if (finished) {
    std::vector<std::string> paths;
    for (const FileSeen& f : runs)
      if (!f.path.empty()) paths.push_back(f.path);
    std::vector<FileHash> got = end_run_hashes(paths, true);
    try {
      if (got.empty()) got = hash_files(paths);
    } catch (const std::bad_alloc&) {
      got.assign(paths.size(), FileHash{"", 0, "out of memory"});
    }
    std::size_t k = 0;
    for (FileSeen& f : runs) {
      if (f.path.empty()) continue;
      const FileHash& h = got[k++];
      f.hash = h.hex;
      f.why = h.why;
      if (!h.hex.empty()) f.size = h.size;
    }
  }
  L.push_back("  \"runs\": [");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const FileSeen& f = runs[i];
    std::string t = "    {\"line\": " + std::to_string(i + 1) + ", \"name\": " + json_string(f.name) +
                    ", \"period\": " +
                    std::to_string(g_job.runs[i].period) + ", \"path\": " +
                    (f.path.empty() ? std::string("null") : json_string(f.path));
    if (!f.path.empty())
      t += ", \"size\": " + std::to_string(f.size) + ", \"xxh3\": " + (f.hash.empty() ? "null" : json_string(f.hash));
    L.push_back(t + "}" + (i + 1 < runs.size() ? "," : ""));
  }
  L.push_back("  ],");

  // Every file the job put in place, each once, as it now lies.
  std::vector<std::string> written;
  for (const std::string& f : files_replaced()) {
    const std::string name(trimmed(f));
    if (name != job_record_name && std::find(written.begin(), written.end(), name) == written.end())
      written.push_back(name);
  }
  std::vector<std::string> in_place;
  for (const std::string& name : written)
    if (regular_file(name)) in_place.push_back(name);
  const std::vector<FileHash> result_hashes = hash_files(in_place);
  L.push_back("  \"results\": [");
  for (std::size_t i = 0, k = 0; i < written.size(); ++i) {
    std::string t = "    {\"file\": " + json_string(written[i]);
    if (k < in_place.size() && in_place[k] == written[i]) {
      const FileHash& h = result_hashes[k++];
      t += ", \"size\": " + std::to_string(h.size) + ", \"xxh3\": " + (h.hex.empty() ? "null" : json_string(h.hex));
    }
    L.push_back(t + "}" + (i + 1 < written.size() ? "," : ""));
  }
  L.push_back("  ]");
  L.push_back("}");

  OutFile out;
  open_out(out, job_record_name);
  for (const std::string& l : L) write_record(out, l);
  close_out(out);
}

void begin_run_hashes() {
  end_run_hashes({}, false);  // those of an earlier job no record took
  const std::int32_t n = thread_count();
  if (n < 2 || address_space_limited()) return;
  std::vector<std::string> paths = run_paths();
  if (paths.empty()) return;
  g_apart.paths = std::move(paths);
  // Half the threads: the result files' layouts still run on the loops'.
  const std::int32_t threads = std::max<std::int32_t>(1, n / 2);
  try {
    g_apart.thread = std::thread([threads] {
      try {
        g_apart.got = hash_files_apart(g_apart.paths, threads);
      } catch (const std::exception&) {
        g_apart.got.clear();  // worked out again at the end
      }
    });
  } catch (const std::system_error&) {
    g_apart.paths.clear();  // no thread: hashed at the end
  }
}

int record_the_job(int status, const std::string& reason, std::string& diagnostic) {
  // Hashes worked out apart are done with once the record is written, or
  // given up when the job did not run to its end.
  struct JoinHashes {
    ~JoinHashes() { end_run_hashes({}, false); }
  } join_hashes;
  if (status != 0) end_run_hashes({}, false);
  // No control file read, no job: nothing to record (a directory without
  // morlavine.dat gets no record).
  if (!g_job.have_control) return status;
  try {
    write_job_record(status, reason);
  } catch (const FatalError& e) {
    abandon_all_out();
    if (status == 0) {
      diagnostic = std::string("the job record ") + job_record_name + " cannot be written: " + e.what();
      return 2;
    }
    warning(std::string("the job record ") + job_record_name + " is not written: " + e.what());
  } catch (const std::bad_alloc&) {
    abandon_all_out();
    if (status == 0) {
      diagnostic = std::string("out of memory writing the job record ") + job_record_name;
      return 2;
    }
  }
  return status;
}
