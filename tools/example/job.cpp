// Reading a job's control file back, and telling current result files from
// those an earlier job left behind.
#include "screening/files.h"
#include "example/job.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "driver/getaline.h"
#include "example/record.h"
#include "records/limits.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

// The control file being read and the fields of its current line.
struct ControlReader {
  InFile f;
  // Held at its own length, which next_line passes to parse. It is empty until read_job_control
  // has taken it from the header, so the header must be read before any call of next_line.
  std::string mark;
  std::string line;
  std::int32_t nfield = 0;
  // Positions count from 1 and include both ends; element 0 is unused, hence the extra one.
  std::int32_t start[max_fields + 1] = {};
  std::int32_t end[max_fields + 1] = {};

  // k runs from 1 to nfield. A field with start 3 and end 5 is substr(2, 3).
  std::string field(std::int32_t k) const {
    return line.substr(static_cast<std::size_t>(start[k] - 1), static_cast<std::size_t>(end[k] - start[k] + 1));
  }
  // Keeps the blanks between fields, so a path may contain them: "my data dir !" with the marker
  // "!" gives "my data dir". Needs at least one field, which next_line ensures when it returns
  // true.
  std::string all_fields() const {
    return line.substr(static_cast<std::size_t>(start[1] - 1),
                       static_cast<std::size_t>(end[nfield] - start[1] + 1));
  }
};

// The next line that carries a field; false at the end of the file.
bool next_line(ControlReader& r) {
  const std::string sep = fixed_text(" ", 20);
  const std::string mark = fixed_text(r.mark, 20);
  for (;;) {
    std::string next = fixed_text("", name_len);
    if (read_fmt(r.f, "(a)", {pa(next)}, true) != ReadStatus::ok) {
      // Cleared so that the fields of the previous line are not taken for a new one.
      r.nfield = 0;
      return false;
    }
    r.line = next;
    std::int32_t comment = 0;
    parse(r.line, r.nfield, r.start, r.end, comment, max_fields, sep, mark, 1,
          static_cast<std::int32_t>(r.mark.size()));
    if (r.nfield > 0) return true;
  }
}

void reader_line(ControlReader& r, const char* what) {
  if (!next_line(r))
    throw std::runtime_error(r.f.name + " has no " + what + " line (a value before the comment marker '" +
                             r.mark + "')");
}

// Reads from the file itself, past the splitting into fields, so r.line and its fields stay those
// of the last next_line call.
void free_statement(ControlReader& r, std::initializer_list<Place> p, const char* what) {
  if (read_free(r.f, p, true) != ReadStatus::ok)
    throw std::runtime_error(r.f.name + ": the " + what + " cannot be read");
}

// A file whose time cannot be read counts as older than all others, so a missing file on the right
// of a "<" raises no complaint.
fs::file_time_type mtime(const fs::path& p) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(p, ec);
  return ec ? fs::file_time_type::min() : t;
}

}  // namespace

JobControl read_job_control(const std::string& dir) {
  ControlReader r;
  const std::string path = (fs::path(dir) / "morlavine.dat").string();
  if (!open_in(r.f, path)) throw std::runtime_error("cannot open the control file " + path);
  std::string header;
  for (;;) {
    header = fixed_text("", name_len);
    if (read_fmt(r.f, "(a)", {pa(header)}, true) != ReadStatus::ok)
      throw std::runtime_error(path + " has no header line");
    // Skips lines that start with a blank or a control character. The cast makes bytes from 0x80
    // up negative on every platform, so lines starting with one are skipped too.
    if (static_cast<signed char>(header[0]) > 32) break;
  }
  std::vector<std::size_t> quote;
  for (std::size_t i = 0; i < header.size() && quote.size() < 6; ++i)
    if (header[i] == '\'') quote.push_back(i);
  // The third and fourth quotes enclose the marker. In 'x' '!' '../' the quotes stand at 0, 2, 4,
  // 6, 8 and 12, so the marker is substr(5, 1), "!", and the prefix substr(9, 3), "../". Adjacent
  // quotes would mean an empty marker.
  if (quote.size() < 4 || quote[3] == quote[2] + 1)
    throw std::runtime_error(path + ": the header line gives no comment marker");
  r.mark = header.substr(quote[2] + 1, quote[3] - quote[2] - 1);
  if (r.mark.size() > 20) throw std::runtime_error(path + ": the comment marker is longer than 20 characters");

  JobControl c;
  if (quote.size() >= 6) c.prefix = header.substr(quote[4] + 1, std::min<std::size_t>(quote[5] - quote[4] - 1, 3));
  reader_line(r, "instrument name");
  c.inst = std::string(before_blank(r.field(1)));
  // Read only to move past it; otherwise its text would be taken for the data directory.
  reader_line(r, "auxiliary text");
  reader_line(r, "data directory");
  c.data_dir = r.all_fields();
  reader_line(r, "calibration file");
  c.calib_file = r.all_fields();
  reader_line(r, "groups file");
  c.groups_file = r.all_fields();
  free_statement(r, {pi(c.monitor)}, "monitor spectrum");
  free_statement(r, {pi(c.spike_first), pi(c.spike_last)}, "spike search channels");
  free_statement(r, {pr(c.spike_threshold)}, "spike threshold");
  free_statement(r, {pr(c.ratio_limit_1), pr(c.ratio_limit_2)}, "screening limits");
  free_statement(r, {pi(c.start_mode)}, "start mode");
  // The count is tested first, so no further line is read once max_runs is reached.
  while (static_cast<std::int32_t>(c.runs.size()) < max_runs && next_line(r)) {
    // A name without a period is passed over, not reported; a file with only such lines ends in
    // the "lists no run" error below.
    if (r.nfield == 1) continue;
    JobRun run;
    run.name = r.field(1);
    InFile src = text_source(r.field(2), "the period of run " + run.name + " in " + path);
    if (read_free(src, {pi(run.period)}, true) != ReadStatus::ok)
      throw std::runtime_error(path + ": the period of run " + run.name + " is not a whole number");
    // The stem of its result files, by the job's own rule.
    run.stem = std::string(run_stem(run.name));
    c.runs.push_back(run);
  }
  close_in(r.f);
  if (c.runs.empty()) throw std::runtime_error(path + " lists no run");
  return c;
}

std::vector<JobRun> screened_runs(const JobControl& c) {
  std::vector<JobRun> out;
  // Starts at 1 because the first run listed is the reference the others are screened against.
  for (std::size_t i = 1; i < c.runs.size(); ++i)
    if (result_line(c, i) == i) out.push_back(c.runs[i]);
  return out;
}

// Runs with the same stem share result files, and the last one listed is taken as their owner.
// With stems a, b, a at indices 1 to 3, index 1 gives 3, so screened_runs drops it and keeps 2 and
// 3. A stem that does not recur gives i itself.
std::size_t result_line(const JobControl& c, std::size_t i) {
  std::size_t last = i;
  for (std::size_t k = i + 1; k < c.runs.size(); ++k)
    if (c.runs[k].stem == c.runs[i].stem) last = k;
  return last;
}

std::vector<std::string> stale_results(const std::string& dir, const JobControl& c) {
  const fs::path d = dir;
  std::vector<std::string> why;
  std::error_code ec;
  // A job that records itself is judged by its record, by content; the
  // times below only for one that left none.
  try {
    // A record that cannot be read becomes the reason returned; the file times are not tried in
    // its place.
    if (const auto rec = read_job_record(dir)) return stale_by_record(dir, c, *rec);
  } catch (const std::runtime_error& e) {
    why.push_back(e.what());
    return why;
  }
  if (!fs::exists(d / "spec.bad", ec)) {
    why.push_back("spec.bad is missing: no run of morlavine.dat has been screened here");
    return why;
  }
  const auto bad_time = mtime(d / "spec.bad");
  if (bad_time < mtime(d / "morlavine.dat"))
    why.push_back("spec.bad is older than morlavine.dat: the control file was changed after the last "
                  "screening, and no job has screened its runs since");
  // Every job writes varnek_run_par.dat first: when it is newer than spec.bad,
  // the last job stopped before its screening.
  const bool have_first = fs::exists(d / "varnek_run_par.dat", ec);
  // Without varnek_run_par.dat the control file's time stands in for the job's start, and the
  // result files are measured against that.
  const char* first = have_first ? "varnek_run_par.dat" : "morlavine.dat";
  const auto job_start = mtime(d / first);
  // The have_first test avoids giving the morlavine.dat reason twice. Returning here spares a list
  // of old result files that have the same cause.
  if (have_first && bad_time < job_start) {
    why.push_back("spec.bad is older than varnek_run_par.dat: the last job stopped before its screening, "
                  "and the marks are those of an earlier job");
    return why;
  }
  for (const JobRun& r : screened_runs(c)) {
    for (const char* ext : {".rat", ".bad"}) {
      const fs::path p = d / (r.stem + ext);
      const std::string name = r.stem + ext;
      // With the error code, a failed lookup counts as a missing file instead of throwing.
      if (!fs::exists(p, ec))
        why.push_back(name + " of the listed run " + r.name + " is missing");
      else if (mtime(p) < job_start)
        why.push_back(name + " of the listed run " + r.name + " is older than " + first +
                      ": it was left by an earlier job");
    }
  }
  return why;
}
