// The job record (morlavine.job) read back: what the last job read and
// wrote, by name, size and content hash. Nothing read from it names a file
// to open: the tools find the job's files from morlavine.dat as before and
// compare them with the record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "example/job.h"

struct RecordedFile {
  std::string name;    // as the job named it
  bool present = false;  // the job found the file
  std::uint64_t size = 0;
  std::string hash;    // its content hash; "" : not hashed
  // How: the hash of driver/file_hash.h, or SHA-256 (a record of the first
  // format, written by an earlier version).
  enum Kind { xxh3, sha256 } kind = xxh3;
};

struct JobRecord {
  std::string version;
  std::string status;  // "finished", "stopped", "interrupted", "failed"
  std::int32_t exit_status = 0;
  std::string reason;
  std::optional<std::string> tof_bins_text;  // --tof-bins as given
  std::vector<float> tof_bins;               // its boundaries; empty: none
  double l1 = -1;                            // --l1 in metres; -1: not given
  std::optional<RecordedFile> control, calibration, groups;
  std::vector<RecordedFile> runs;     // by run line
  std::vector<RecordedFile> results;  // every file the job put in place
};

// The SHA-256 of the file at `path` as 64 lower-case hexadecimal digits, and
// its size; false (with the reason in `why`) when it cannot be read whole.
bool sha256_of_file(const std::string& path, std::string& hex, std::uint64_t& size, std::string& why);

// Reads DIR/morlavine.job (of either format). nullopt when there is none; throws
// std::runtime_error naming the file when it is there but cannot be read as
// a job record.
std::optional<JobRecord> read_job_record(const std::string& dir);

// What shows that the files in DIR are not those the recorded job read and
// wrote, one sentence each (empty: current): the job did not run to its end;
// morlavine.dat, the calibration or groups file, or a run file changed by
// content (or size); a result file of a listed run missing, not written by
// the job, or changed since.
std::vector<std::string> stale_by_record(const std::string& dir, const JobControl& c, const JobRecord& r);

// The event runs of the job in DIR are read as the job read them: with the
// boundaries its --tof-bins gave, taken from its record (none without a
// record, or when the job had no --tof-bins). A record that cannot be read
// gives none.
void use_recorded_event_channels(const std::string& dir);
