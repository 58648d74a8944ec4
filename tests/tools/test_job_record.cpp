// The job record through the binaries: what a job writes in morlavine.job,
// the summary judging "current" by content from it (whatever the files'
// times), and the event channels of a --tof-bins job taken from it, so that
// such a job gets its masks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/file_hash.h"
#include "driver/job_record.h"
#include "example/record.h"
#include "nexuswriter/nexus_writer.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

struct Ran {
  int status = 0;
  std::string out, err;
};

Ran run(const std::string& cmd) {
  Ran r;
  r.status = run_command(cmd + " > cmd.out 2> cmd.err");
  r.out = read_file("cmd.out");
  r.err = read_file("cmd.err");
  fs::remove("cmd.out");
  fs::remove("cmd.err");
  return r;
}

Ran job(const std::string& args = "") { return run("'" + binary() + "' " + args); }
Ran summary(const std::string& args = "") { return run(std::string("'") + MV_EXAMPLE_SUMMARY + "' . " + args); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Flips one bit of byte `at` of `path`, keeping its size and time.
void flip_byte(const fs::path& path, std::size_t at) {
  const auto t = fs::last_write_time(path);
  std::string bytes = read_file(path);
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  write_file(path, bytes);
  fs::last_write_time(path, t);
}

// The small example: 600 spectra, two screened runs.
void small_example() {
  ASSERT_EQ(run(std::string("'") + MV_EXAMPLE_GEN + "' --out . --spectra 600 --channels 1000 --runs 3").status, 0);
}

TEST(JobRecord, HashOfAFileIsTheLibrarysSha256) {
  TempDir dir;
  write_file("abc", "abc");
  std::string hex, why;
  std::uint64_t size = 0;
  ASSERT_TRUE(sha256_of_file("abc", hex, size, why)) << why;
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(sha256_of_file("missing", hex, size, why));
  EXPECT_FALSE(why.empty());
}

// A finished job records itself; the summary then judges by contents: the
// job unpacked with fresh times (tar x -m) is current, one changed byte of a
// run file (same size, same time) or of a result file is not, and names it.
TEST(JobRecord, CurrentByContentWhateverTheTimes) {
  TempDir dir;
  fs::create_directory("job");
  fs::current_path("job");
  small_example();
  const Ran j = job("> morlavine.log");
  ASSERT_EQ(j.status, 0) << j.err;
  const std::string rec = read_file("morlavine.job");
  for (const char* part : {"\"format\": \"morlavine.job 2\"", "\"status\": \"finished\"", "\"exit_status\": 0",
                           "\"command_line\": [\"morlavine_new\"]", "\"tof_bins\": null",
                           "\"name\": \"MVD01002.raw\", \"period\": 1, \"path\": \"data/MVD01002.raw\"",
                           "{\"file\": \"spec.bad\", \"size\": ", "{\"file\": \"MVD01003.grp\""})
    EXPECT_TRUE(has(rec, part)) << part << "\n" << rec;
  EXPECT_TRUE(rec.ends_with("}\r\n"));
  // Every file by its content hash, as hashed here.
  for (const char* f : {"data/MVD01002.raw", "spec.bad"})
    EXPECT_TRUE(has(rec, std::string("\"") + f + "\", \"size\": " + std::to_string(fs::file_size(f)) +
                             ", \"xxh3\": \"" + hash_files({f})[0].hex + "\""))
        << f << "\n" << rec;

  ASSERT_EQ(run("tar cf ../job.tar . && mkdir ../unpacked && cd ../unpacked && tar xmf ../job.tar").status, 0);
  fs::current_path("../unpacked");
  // Times that the old checks would refuse: spec.bad older than everything.
  fs::last_write_time("spec.bad", fs::last_write_time("morlavine.dat") - std::chrono::hours(24 * 400));
  Ran s = summary();
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_FALSE(has(s.out, "NOT CURRENT")) << s.out;
  EXPECT_EQ(summary("--masks").status, 0);

  flip_byte("data/MVD01002.raw", fs::file_size("data/MVD01002.raw") / 2);
  s = summary();
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(has(s.out, " NOT CURRENT:")) << s.out;
  EXPECT_TRUE(has(s.out, "   the run file data/MVD01002.raw was changed after the last job, which read it")) << s.out;
  s = summary("--masks");
  EXPECT_EQ(s.status, 2);
  EXPECT_TRUE(has(s.err, "no mask is written")) << s.err;
  flip_byte("data/MVD01002.raw", fs::file_size("data/MVD01002.raw") / 2);
  EXPECT_EQ(summary().status, 0);

  flip_byte("MVD01003.grp", 20);
  s = summary("--json -");
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(has(s.out, "\"current\": false")) << s.out;
  EXPECT_TRUE(has(s.out, "MVD01003.grp was changed after the last job wrote it")) << s.out;
  flip_byte("MVD01003.grp", 20);

  // A record that is not one is a reason, not a crash.
  const std::string kept = read_file("morlavine.job");
  for (const std::string& junk : {std::string("{\"format\": \"morlavine.job 1\", \"runs\": [[[[[["),
                                  std::string(100, '['), std::string("not json"), std::string()}) {
    write_file("morlavine.job", junk);
    s = summary();
    EXPECT_EQ(s.status, 1) << junk;
    EXPECT_TRUE(has(s.out, "morlavine.job is not a job record of this program")) << s.out;
  }
  write_file("morlavine.job", kept);
  EXPECT_EQ(summary().status, 0);
}

// A record an earlier version wrote, of SHA-256 hashes, is judged by them:
// current as it is, not current once a run file changed by one byte.
TEST(JobRecord, ARecordOfTheFirstFormatIsJudgedByItsSha256) {
  TempDir dir;
  small_example();
  ASSERT_EQ(job("> morlavine.log").status, 0);
  std::string rec = read_file("morlavine.job");
  // The record as the earlier version wrote it: each file's SHA-256.
  std::string old;
  int entries = 0;
  for (std::size_t from = 0; from < rec.size();) {
    std::size_t end = rec.find('\n', from);
    end = end == std::string::npos ? rec.size() : end + 1;
    std::string line = rec.substr(from, end - from);
    from = end;
    const std::string key = "\"xxh3\": \"";
    const std::size_t at = line.find(key);
    if (at != std::string::npos) {
      std::size_t name = line.find("\"path\": \"");
      if (name == std::string::npos) name = line.find("\"file\": \"");
      ASSERT_NE(name, std::string::npos) << line;
      name += 9;
      const std::string file = line.substr(name, line.find('"', name) - name);
      std::string hex, why;
      std::uint64_t size = 0;
      ASSERT_TRUE(sha256_of_file(file, hex, size, why)) << file << ": " << why;
      line.replace(at, key.size() + 33, "\"sha256\": \"" + hex + "\"");
      ++entries;
    }
    old += line;
  }
  EXPECT_GT(entries, 8);
  const std::string format2 = "\"format\": \"morlavine.job 2\"";
  ASSERT_TRUE(has(old, format2));
  old.replace(old.find(format2), format2.size(), "\"format\": \"morlavine.job 1\"");
  ASSERT_FALSE(has(old, "xxh3")) << old;
  write_file("morlavine.job", old);

  Ran s = summary();
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_FALSE(has(s.out, "NOT CURRENT")) << s.out;
  flip_byte("data/MVD01003.raw", fs::file_size("data/MVD01003.raw") - 5);
  flip_byte("spike.dat", 3);
  s = summary();
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(has(s.out, "   the run file data/MVD01003.raw was changed after the last job, which read it")) << s.out;
  EXPECT_TRUE(has(s.out, "   spike.dat was changed after the last job wrote it")) << s.out;
  EXPECT_FALSE(has(s.out, "MVD01002.raw was changed")) << s.out;
  // Another format is no record of this program.
  const std::string format1 = "\"format\": \"morlavine.job 1\"";
  old.replace(old.find(format1), format1.size(), "\"format\": \"morlavine.job 3\"");
  write_file("morlavine.job", old);
  s = summary();
  EXPECT_TRUE(has(s.out, "morlavine.job is not a job record of this program")) << s.out;
}

// A job that stops records that it did, and the summary says so.
TEST(JobRecord, AStoppedJobSaysWhatHappened) {
  TempDir dir;
  small_example();
  ASSERT_EQ(job("> morlavine.log").status, 0);
  // A groups file of more groups than the job takes: the job stops.
  const std::string groups = read_file("mvdiff.grp");
  write_file("mvdiff.grp", "161" + groups.substr(groups.find_first_of("\r\n")));
  const Ran j = job("> morlavine.log");
  ASSERT_EQ(j.status, 1) << j.err;
  const std::string rec = read_file("morlavine.job");
  EXPECT_TRUE(has(rec, "\"status\": \"stopped\"")) << rec;
  EXPECT_TRUE(has(rec, "\"exit_status\": 1")) << rec;
  EXPECT_TRUE(has(rec, "Number of groups 161 in file mvdiff.grp")) << rec;
  // The job says nothing more on standard error than before.
  EXPECT_FALSE(has(j.err, "morlavine.job")) << j.err;
  write_file("mvdiff.grp", groups);
  const Ran s = summary();
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(has(s.out, "   the last job did not run to its end (stopped, exit status 1): "))
      << s.out;
  EXPECT_TRUE(has(s.out, "Number of groups 161 in file mvdiff.grp")) << s.out;
}

// The record is UTF-8 whatever bytes the control file names its runs with:
// a byte that begins no UTF-8 sequence is its Latin-1 character, even when
// bytes that would continue a sequence follow it.
TEST(JobRecord, RunNamesOfAnyBytesAreWrittenAsUtf8) {
  TempDir dir;
  small_example();
  std::string control = read_file("morlavine.dat");
  const std::string name = "MVD01003.raw";
  ASSERT_NE(control.find(name), std::string::npos);
  control.replace(control.find(name), name.size(), "MVD\xf5\x80\x80\xe9.raw");
  write_file("morlavine.dat", control);
  const Ran j = job("> morlavine.log");
  EXPECT_NE(j.status, 0);
  const std::string rec = read_file("morlavine.job");
  EXPECT_TRUE(has(rec, "\"name\": \"MVD\xc3\xb5\xc2\x80\xc2\x80\xc3\xa9.raw\", \"period\": 1, \"path\": null}")) << rec;
  // The summary reads it back.
  const Ran s = summary();
  EXPECT_FALSE(has(s.out, "is not a job record of this program")) << s.out << s.err;
}

// A job that ran to its end but cannot write its record fails, saying so in
// one line; the results it wrote stand.
TEST(JobRecord, AJobThatCannotRecordItselfFails) {
  TempDir dir;
  small_example();
  fs::create_directory("morlavine.job");
  const Ran j = job("> morlavine.log");
  EXPECT_EQ(j.status, 2);
  EXPECT_EQ(j.err.rfind("morlavine_new: the job record morlavine.job cannot be written: ", 0), 0u) << j.err;
  EXPECT_EQ(j.err.find('\n'), j.err.size() - 1) << j.err;
  EXPECT_TRUE(fs::is_directory("morlavine.job"));
  EXPECT_NE(read_file("spec.bad"), "");
}

// The run files' hashes, begun beside the job's last stages when it has
// threads to spare, are those one thread works out at the end; a job that
// fails after its ratios gives them up and ends as it would without them.
TEST(JobRecord, RunHashesBesideTheLastStagesAreThoseOfTheEnd) {
  TempDir dir;
  small_example();
  auto runs_of = [](const std::string& rec) {
    const std::size_t from = rec.find("\"runs\": [");
    return from == std::string::npos ? std::string() : rec.substr(from, rec.find("]", from) - from);
  };
  ASSERT_EQ(job("> morlavine.log").status, 0);
  const std::string apart = runs_of(read_file("morlavine.job"));
  ASSERT_TRUE(has(apart, "\"xxh3\": \"")) << apart;
  ASSERT_EQ(run("MORLAVINE_THREADS=1 '" + binary() + "' > morlavine.log").status, 0);
  EXPECT_EQ(runs_of(read_file("morlavine.job")), apart);

  // The second run's result file cannot be put in place.
  const std::string bad = read_file("MVD01002.bad");
  ASSERT_NE(bad, "");
  fs::remove("MVD01002.bad");
  fs::create_directory("MVD01002.bad");
  const Ran j = job("> morlavine.log");
  EXPECT_EQ(j.status, 2) << j.err;
  EXPECT_TRUE(has(j.err, "MVD01002.bad")) << j.err;
  const std::string rec = read_file("morlavine.job");
  EXPECT_TRUE(has(rec, "\"exit_status\": 2")) << rec;
  EXPECT_FALSE(has(runs_of(rec), "\"xxh3\": \"")) << rec;
}

// ---- an event job whose runs carry no boundaries ------------------------------

constexpr std::int32_t ntc = 30;

NxRun event_run(int r) {
  NxRun run;
  run.title = "events " + std::to_string(r);
  run.start_time = "2024-03-01T10:00:00";
  run.run_number = 100 + r;
  run.pre_sample_flightpath = 10.0;
  run.source_distance = -10.0;
  run.ntc = ntc;
  std::vector<double> tof;
  for (int k = 0; k <= ntc; ++k) tof.push_back(1000.0 + 50.0 * k);
  const double beam = 1.0 + 0.25 * (r - 1);
  for (int m = 1; m <= 2; ++m) {
    NxMonitor mon;
    mon.name = "monitor_" + std::to_string(m);
    mon.detector_number = {m};
    mon.distance = m == 1 ? -1.0 : 1.0;
    for (int k = 0; k < ntc; ++k) mon.counts.push_back(static_cast<std::int32_t>(beam * (400 + 10 * k) / m));
    run.monitors.push_back(mon);
  }
  NxBank bank;
  bank.name = "bank1";
  bank.rows = 7;
  bank.columns = 2;
  bank.detector_number = {11, 0, 12, 0, 13, 0, 14, 0, 15, 0, 16, 0, 17, 18};
  for (int row = 0; row < 7; ++row)
    for (int k = 0; k < ntc; ++k) {
      const bool dead = r >= 2 && row == 2;
      bank.counts.push_back(dead ? 0 : static_cast<std::int32_t>(beam * (200 + 7 * row + 3 * (k % 5))));
    }
  bank.time_of_flight = tof;
  bank.distance = {1.5};
  bank.polar_angle = {90.0};
  run.banks.push_back(bank);
  run.events = true;
  run.event_boundaries = false;
  return run;
}

TEST(JobRecord, AnEventJobWithTofBinsGetsItsMasks) {
  TempDir dir;
  fs::create_directory("data");
  write_file("morlavine.dat",
             "'x' '!' '../'\nEVTEST ! instrument\nevent job !\ndata/ ! data directory\n"
             "none ! no calibration file\ngroups.grp !\n1   ! monitor spectrum\n2  -1\n5.0\n"
             "3.0  2.0  ! screening limits\n1\nrun1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n");
  write_file("groups.grp", "1\n2 3 9\n");
  for (int r = 1; r <= 3; ++r) write_nexus("data/run" + std::to_string(r) + ".nxs", nexus_tree(event_run(r)));
  const Ran j = job("--tof-bins 1000,50,2500 > morlavine.log");
  ASSERT_EQ(j.status, 0) << j.err;
  const std::string rec = read_file("morlavine.job");
  EXPECT_TRUE(has(rec, "\"command_line\": [\"morlavine_new\", \"--tof-bins\", \"1000,50,2500\"]")) << rec;
  EXPECT_TRUE(has(rec, "\"settings\": {\"tof_bins\": \"1000,50,2500\", \"l1\": null, \"threads\": ")) << rec;
  EXPECT_TRUE(has(rec, "\"tof_bins_boundaries\": [1000, 1050, 1100,")) << rec;

  Ran s = summary("--masks");
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_EQ(s.err, "");
  // This small bank's spread marks all of it (spec.bad); the masks are
  // those marks, by spectrum and by detector.
  EXPECT_EQ(read_file("mask.msk"), "3-9\r\n") << read_file("spec.bad");
  EXPECT_TRUE(has(read_file("mask.xml"), "<detids>11-18</detids>")) << read_file("mask.xml");
  s = summary("--json - --every-spectrum");
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(has(s.out, "\"time_channels\": 30,")) << s.out;

  // Without the record the runs cannot be read, as before: the summary says
  // what is missing.
  fs::remove("morlavine.job");
  s = summary("--masks");
  EXPECT_EQ(s.status, 2);
  EXPECT_TRUE(has(s.err, "--tof-bins")) << s.err;

  // A flight path given with --l1 is recorded, and the summary reads the
  // runs with it as the job did (the same warning that it replaces the
  // files' own).
  const Ran l = job("--l1 12.5 --tof-bins 1000,50,2500 > morlavine.log");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(has(read_file("morlavine.job"), "\"l1\": 12.5, \"threads\": ")) << read_file("morlavine.job");
  s = summary("--masks");
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_TRUE(has(l.err, "12.5")) << l.err;
  EXPECT_TRUE(has(s.err, "12.5")) << s.err;
}

}  // namespace
