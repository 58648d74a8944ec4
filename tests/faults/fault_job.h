// A small screening job for the fault tests: four RAW runs from the writer,
// a groups file and a control file, run by the program binary in a
// directory of its own; and the result files it writes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace faults {

namespace fs = std::filesystem;

// The files the job creates or replaces in its working directory.
const std::vector<std::string>& result_files();

// Write the job's inputs: RAW runs in `data` (created), and morlavine.dat
// and groups.grp in `work` (created), naming `data` by its path relative to
// `work`, so that the result files do not depend on where the job is.
void write_job(const fs::path& data, const fs::path& work);

// Contents of every result file of `work` (absent files are left out).
std::map<std::string, std::string> snapshot(const fs::path& work);

// What a complete run of the job writes: the result files of a run in a
// clean directory of `scratch` (data/ and work/ as in every test), made once.
const std::map<std::string, std::string>& complete_results(const fs::path& scratch);

// Seconds the complete run took.
double complete_seconds();

// The versions of a result file that a run writes in full: spec.bad is
// rewritten after the screening of every run (with the content of that run's
// .bad file), the others once.
std::vector<std::string> whole_versions(const std::string& name,
                                        const std::map<std::string, std::string>& complete);

// The old version of each result file, as a later run finds them: a text
// that no run of the program writes.
std::string old_version(const std::string& name);
void plant_old_versions(const fs::path& work);

// Temporary files of unfinished result files left in `work`.
std::vector<std::string> leftovers(const fs::path& work);

// The program binary.
std::string binary();

// Run `command` in a shell with `work` as its working directory, standard
// output and standard error to out_file and err_file; its exit status
// (-1 when it did not exit).
int run_in(const fs::path& work, const std::string& command, const fs::path& out_file,
           const fs::path& err_file);

// Can this process run a command in a mount namespace of its own with a
// read-only bind mount (root, or the capability)?
bool can_mount();

}  // namespace faults
