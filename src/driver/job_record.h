// The job record, morlavine.job: what a job read and wrote, written last in
// the working directory, so that a later look at the directory can tell
// whether its files are still those of the job (by their contents, whatever
// their times) and read the runs as the job read them. The layout is
// docs/job-record.md.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Control;

// The record's name in the working directory.
inline constexpr const char* job_record_name = "morlavine.job";

// The settings of the job as it starts: the control file's settings (its
// contents hashed now, as the job reads them), the command line and the
// boundaries given by --tof-bins (empty: none).
// `l1` is the incident flight path given by --l1 in metres (-1: none).
void note_job_start(std::span<const std::string> args, std::string_view version,
                    std::string_view tof_bins_text, const std::vector<float>& tof_bins,
                    double l1 = -1);
void note_job_control(const Control& c);

// Writes morlavine.job through a temporary file, after every other file of
// the job is in place. `status` is the exit status and `reason` the line said
// on standard error ("" when it ran to its end). A job that ran to its end
// records the hashes of its run files too. Throws FatalError when the record
// cannot be written. Every file is hashed as driver/file_hash.h says.
void write_job_record(int status, const std::string& reason);

// The record written at the end of the job with exit status `status` (none
// when the job ended before it had read its control file): the status it
// leaves. A job that ran to its end (0) and cannot write its
// record fails with 2, the reason in `diagnostic`; any other job leaves its
// status as it was, a record it cannot write said in a warning.
int record_the_job(int status, const std::string& reason, std::string& diagnostic);

// Begins the run files' hashes beside the job's last stages, on threads of
// their own (with more than one thread, and no limit on the address space):
// called once the job reads its runs no more. The record uses them when the
// job runs to its end; otherwise they are given up.
void begin_run_hashes();
