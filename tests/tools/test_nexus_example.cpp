// The example as NeXus runs, and RAW runs converted with raw2nexus: the job
// on the NeXus files gives the result files of the job on the RAW files.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "example/example.h"
#include "example/job.h"
#include "nexus_read.h"
#include "rawwriter/raw_writer.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

const std::string gen = MV_EXAMPLE_GEN;
const std::string summary = MV_EXAMPLE_SUMMARY;
const std::string raw2nexus = MV_RAW2NEXUS;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

constexpr const char* small = " --spectra 600 --channels 1000 --runs 5";

ExampleOptions small_options() {
  ExampleOptions o;
  o.spectra = 600;
  o.channels = 1000;
  o.runs = 5;
  return o;
}

void generate(const fs::path& dir, const std::string& extra) {
  const std::string cmd =
      quoted(gen) + " --out " + quoted(dir.string()) + small + " " + extra + " > /dev/null";
  ASSERT_EQ(run_command(cmd), 0) << cmd;
}

void screen(const fs::path& dir) {
  const std::string run =
      "cd " + quoted(dir.string()) + " && " + quoted(MV_BINARY) + " > morlavine.log 2> err.txt";
  ASSERT_EQ(run_command(run), 0) << dir << ": " << read_file(dir / "err.txt");
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Standard output of a job, one line per record, without the lines that
// name the run files or show a run header (every example title begins
// "Al powder").
std::vector<std::string> job_lines(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.find(".raw") != std::string::npos || l.find(".nxs") != std::string::npos ||
        l.find("Al powder") != std::string::npos)
      continue;
    lines.push_back(l);
  }
  return lines;
}

// The result files of the two jobs byte for byte, and their standard output
// line by line.
void expect_same_results(const fs::path& raw, const fs::path& nexus) {
  const JobControl job = read_job_control(raw.string());
  std::vector<std::string> files = {"spec.bad", "spike.dat", "get_ratio_new.dat"};
  for (const JobRun& r : screened_runs(job))
    for (const char* ext : {".bad", ".grp", ".rat"}) files.push_back(r.stem + ext);
  for (const std::string& f : files) {
    ASSERT_TRUE(fs::exists(raw / f)) << f;
    EXPECT_TRUE(read_file(raw / f) == read_file(nexus / f)) << nexus / f << " differs from " << raw / f;
  }
  const std::vector<std::string> a = job_lines(raw / "morlavine.log"), b = job_lines(nexus / "morlavine.log");
  EXPECT_EQ(a.size(), b.size()) << "standard output of " << nexus;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) {
      ADD_FAILURE() << "standard output of " << nexus << ", line " << i + 1
                    << " (of the kept ones):\n  RAW:   " << a[i] << "\n  NeXus: " << b[i];
      break;
    }
}

// The example's banks as raw2nexus --banks takes them.
std::string example_banks() {
  const Example ex = plan_example(small_options());
  std::string s;
  for (const Bank& b : ex.inst.banks)
    s += (s.empty() ? "" : ",") + std::to_string(b.first_spec) + "-" +
         std::to_string(b.first_spec + b.nspec - 1);
  return s;
}

// Every run of the RAW job in `raw` converted into `dir` with raw2nexus
// (`options`), the reference run with the calibration file; the groups
// file copied and the control file naming the .nxs files.
void convert_job(const fs::path& raw, const fs::path& dir, const std::string& options) {
  fs::create_directories(dir / "data");
  const JobControl job = read_job_control(raw.string());
  for (std::size_t i = 0; i < job.runs.size(); ++i) {
    const std::string name = job.runs[i].name;
    const std::string nxs = replaced(name, ".raw", ".nxs");
    std::string cmd = quoted(raw2nexus) + " " + quoted((raw / job.data_dir / name).string()) + " " +
                      quoted((dir / job.data_dir / nxs).string()) + " " + options;
    if (i == 0)
      cmd += " --calib " + quoted((raw / example_calib_file).string()) + " " +
             quoted((dir / example_calib_file).string());
    ASSERT_EQ(run_command(cmd + " > convert.txt 2>&1"), 0) << cmd << "\n" << read_file("convert.txt");
  }
  fs::copy_file(raw / example_groups_file, dir / example_groups_file);
  write_file(dir / "morlavine.dat", replaced(read_file(raw / "morlavine.dat"), ".raw", ".nxs"));
}

// The end-to-end equivalence: the example's RAW runs, converted plainly with
// the example's banks and compressed with the default banks (one per crate),
// screen exactly as the RAW runs do.
TEST(RawToNexusJob, ConvertedRunsScreenExactlyLikeTheRawRuns) {
  TempDir tmp;
  generate(tmp.path / "raw", "");
  screen(tmp.path / "raw");
  struct Form {
    const char* dir;
    std::string options;
  };
  for (const Form& f : {Form{"plain", "--banks " + example_banks()}, Form{"gzip", "--gzip 6"}}) {
    SCOPED_TRACE(f.dir);
    convert_job(tmp.path / "raw", tmp.path / f.dir, f.options);
    screen(tmp.path / f.dir);
    expect_same_results(tmp.path / "raw", tmp.path / f.dir);
  }
  // A job of RAW and NeXus runs mixed: the RAW reference, runs 2 and 4 as
  // NeXus files, the others RAW.
  const fs::path mixed = tmp.path / "mixed";
  fs::create_directories(mixed / "data");
  for (const fs::path& f : fs::directory_iterator(tmp.path / "raw/data"))
    fs::copy_file(f, mixed / "data" / f.filename());
  for (const char* run : {"MVD01002", "MVD01004"})
    fs::copy_file(tmp.path / "plain/data" / (std::string(run) + ".nxs"),
                  mixed / "data" / (std::string(run) + ".nxs"));
  fs::copy_file(tmp.path / "raw" / example_groups_file, mixed / example_groups_file);
  fs::copy_file(tmp.path / "raw" / example_calib_file, mixed / example_calib_file);
  write_file(mixed / "morlavine.dat",
             replaced(replaced(read_file(tmp.path / "raw/morlavine.dat"), "MVD01002.raw",
                               "MVD01002.nxs"),
                      "MVD01004.raw", "MVD01004.nxs"));
  screen(mixed);
  {
    SCOPED_TRACE("mixed");
    expect_same_results(tmp.path / "raw", mixed);
  }
  H5File plain = h5_open((tmp.path / "plain/data/MVD01001.nxs").string());
  H5File gzip = h5_open((tmp.path / "gzip/data/MVD01001.nxs").string());
  ASSERT_TRUE(plain.ok() && gzip.ok());
  EXPECT_EQ(h5_groups_of_class(plain.id, "/entry/instrument", "NXdetector").size(), 6u);
  EXPECT_EQ(h5_groups_of_class(gzip.id, "/entry/instrument", "NXdetector").size(), 3u);
  EXPECT_EQ(h5_storage(gzip.id, "/entry/instrument/bank1/data").deflate, 6);
}

// The generator's NeXus form: the same faults found, the same result files.
TEST(ExampleNexus, VerdictIsExactlyTheInjectedFaults) {
  TempDir tmp;
  generate(tmp.path / "raw", "");
  generate(tmp.path / "nexus", "--format nexus");
  screen(tmp.path / "raw");
  screen(tmp.path / "nexus");
  const std::string cmd = quoted(summary) + " " + quoted((tmp.path / "nexus").string()) + " --expect " +
                          quoted((tmp.path / "nexus" / example_faults_file).string()) + " > summary.txt";
  EXPECT_EQ(run_command(cmd), 0) << read_file("summary.txt");
  EXPECT_NE(read_file("summary.txt").find("and nothing else is marked"), std::string::npos)
      << read_file("summary.txt");
  // Each spike is located at the run and channel where it was put, through
  // the NeXus runs' own boundaries.
  for (const ListedFault& f : read_fault_list((tmp.path / "nexus" / example_faults_file).string())) {
    if (f.kind != "spike") continue;
    const std::string list = read_file(tmp.path / "nexus" / example_faults_file);
    const std::size_t at = list.find(" " + std::to_string(f.spectrum) + "   0  " + f.run + "  channel ");
    ASSERT_NE(at, std::string::npos) << f.spectrum;
    const std::size_t from = list.find("channel ", at);
    const std::string channel = list.substr(from, list.find(' ', from + 8) - from);
    EXPECT_NE(read_file("summary.txt").find(f.run + " " + channel + " ("), std::string::npos)
        << f.spectrum << " " << f.run << " " << channel << "\n" << read_file("summary.txt");
  }
  EXPECT_EQ(read_file("summary.txt").find(" Note:"), std::string::npos) << read_file("summary.txt");
  expect_same_results(tmp.path / "raw", tmp.path / "nexus");
  // The masks, written from the reference run's detector table, name the
  // same detectors and spectra (the spares the NeXus runs leave out feed no
  // spectrum, so no mask names them).
  for (const char* form : {"raw", "nexus"}) {
    const fs::path d = tmp.path / form;
    const std::string masks = quoted(summary) + " " + quoted(d.string()) + " --mask-xml " +
                              quoted((d / "mask.xml").string()) + " --mask-spectra " +
                              quoted((d / "mask.txt").string()) + " > masks.txt";
    EXPECT_EQ(run_command(masks), 0) << form << ": " << read_file("masks.txt");
  }
  EXPECT_FALSE(read_file(tmp.path / "raw/mask.xml").empty());
  EXPECT_EQ(read_file(tmp.path / "nexus/mask.xml"), read_file(tmp.path / "raw/mask.xml"));
  EXPECT_EQ(read_file(tmp.path / "nexus/mask.txt"), read_file(tmp.path / "raw/mask.txt"));
}

// What the NeXus form holds, read back with the HDF5 C API: the example's
// instrument, its runs' counts and boundaries, and the files around them.
TEST(ExampleNexus, RunsCarryTheExampleInstrument) {
  TempDir tmp;
  generate(tmp.path / "raw", "");
  generate(tmp.path / "as_raw", "--format raw");
  generate(tmp.path / "nexus", "--format nexus");
  generate(tmp.path / "again", "--format nexus");
  generate(tmp.path / "plain", "--format nexus --plain");
  generate(tmp.path / "gzip2", "--format nexus --gzip 2");
  const fs::path raw = tmp.path / "raw", nexus = tmp.path / "nexus";

  // The RAW form is the default; the NeXus form is the same on every call.
  for (const char* f :
       {"data/MVD01001.raw", "data/MVD01005.raw", "mvdiff.cal", "morlavine.dat", "faults.txt"})
    EXPECT_TRUE(read_file(raw / f) == read_file(tmp.path / "as_raw" / f)) << f;
  for (const char* f : {"data/MVD01001.nxs", "data/MVD01002.nxs", "mvdiff.cal"})
    EXPECT_TRUE(read_file(nexus / f) == read_file(tmp.path / "again" / f)) << f;

  // The files around the runs name .nxs runs and are otherwise the RAW form's.
  EXPECT_EQ(read_file(nexus / "morlavine.dat"), replaced(read_file(raw / "morlavine.dat"), ".raw", ".nxs"));
  EXPECT_EQ(read_file(nexus / "faults.txt"), replaced(read_file(raw / "faults.txt"), ".raw", ".nxs"));
  EXPECT_EQ(read_file(nexus / "mvdiff.grp"), read_file(raw / "mvdiff.grp"));
  EXPECT_FALSE(fs::exists(nexus / "data/MVD01001.raw"));

  const Example ex = plan_example(small_options());
  const Instrument& in = ex.inst;
  const std::size_t ndet = in.detectors.size();

  // The calibration file: the RAW form's entries of every detector but the
  // two spares.
  auto entries = [](const std::string& text, std::string& count) {
    std::istringstream s(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    count = lines.size() > 1 ? lines[1] : "";
    return std::multiset<std::string>(lines.begin() + std::min<std::size_t>(3, lines.size()), lines.end());
  };
  std::string raw_count, nexus_count;
  std::multiset<std::string> want = entries(read_file(raw / "mvdiff.cal"), raw_count);
  const std::multiset<std::string> got = entries(read_file(nexus / "mvdiff.cal"), nexus_count);
  for (auto it = want.begin(); it != want.end();)
    it = it->find(" 9900") != std::string::npos ? want.erase(it) : std::next(it);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), ndet - 2);
  EXPECT_NE(nexus_count.find(std::to_string(ndet - 2)), std::string::npos) << nexus_count;

  for (std::size_t r = 1; r <= 2; ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    const RawRun run = example_run(ex, r);
    const std::int32_t nper = run.nper;  // 2 for the reference run, 1 for the next
    H5File f = h5_open((nexus / "data" / replaced(ex.runs[r - 1].name, ".raw", ".nxs")).string());
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(h5_groups_of_class(f.id, "/entry", "NXmonitor"),
              (std::vector<std::string>{"monitor_1", "monitor_2"}));
    std::vector<std::string> names;
    for (std::size_t b = 0; b < in.banks.size(); ++b)
      names.push_back("bank" + std::to_string(b + 1) + "_" + replaced(in.banks[b].name, " ", "_"));
    ASSERT_EQ(h5_groups_of_class(f.id, "/entry/instrument", "NXdetector"), names);
    EXPECT_EQ(h5_text(h5_dataset(f.id, "/entry/entry_identifier")), std::to_string(run.run_number));
    EXPECT_EQ(h5_dataset(f.id, "/entry/pre_sample_flightpath").reals, (std::vector<double>{in.l1}));

    // Counts of every period: spectrum m of the RAW form is monitor m, the
    // others the rows of the banks; channel 0 is not carried.
    auto spectrum = [&](std::int32_t p, std::int32_t s) {
      const auto& c = run.counts[static_cast<std::size_t>((p - 1) * (in.nsp1 + 1) + s)];
      return std::vector<std::int64_t>(c.begin() + 1, c.end());
    };
    for (std::int32_t m = 1; m <= 2; ++m) {
      const H5Seen d = h5_dataset(f.id, "/entry/monitor_" + std::to_string(m) + "/data");
      std::vector<std::int64_t> want_counts;
      for (std::int32_t p = 1; p <= nper; ++p) {
        const std::vector<std::int64_t> c = spectrum(p, m);
        want_counts.insert(want_counts.end(), c.begin(), c.end());
      }
      EXPECT_EQ(d.ints, want_counts) << "monitor " << m;
      EXPECT_EQ(h5_dataset(f.id, "/entry/monitor_" + std::to_string(m) + "/detector_number").ints,
                (std::vector<std::int64_t>{m}));
    }
    for (std::size_t b = 0; b < in.banks.size(); ++b) {
      const Bank& bank = in.banks[b];
      const std::string path = "/entry/instrument/" + names[b];
      const H5Seen d = h5_dataset(f.id, path + "/data");
      const std::vector<hsize_t> dims = nper > 1
                                            ? std::vector<hsize_t>{2, static_cast<hsize_t>(bank.nspec), 1000}
                                            : std::vector<hsize_t>{static_cast<hsize_t>(bank.nspec), 1000};
      ASSERT_EQ(d.dims, dims) << bank.name;
      std::vector<std::int64_t> want_counts;
      for (std::int32_t p = 1; p <= nper; ++p)
        for (std::int32_t s = bank.first_spec; s < bank.first_spec + bank.nspec; ++s) {
          const std::vector<std::int64_t> c = spectrum(p, s);
          want_counts.insert(want_counts.end(), c.begin(), c.end());
        }
      EXPECT_TRUE(d.ints == want_counts) << bank.name << ": counts differ";
      const H5Seen tof = h5_dataset(f.id, path + "/time_of_flight");
      EXPECT_EQ(tof.reals, in.tcb_us) << bank.name;
      EXPECT_EQ(h5_text(h5_attribute(f.id, path + "/time_of_flight", "units")), "microseconds");
      // Detector numbers and angles of each row, the two tubes of a shared
      // spectrum side by side.
      const H5Seen numbers = h5_dataset(f.id, path + "/detector_number");
      const H5Seen angles = h5_dataset(f.id, path + "/polar_angle");
      const std::size_t cols = b == 0 ? 2 : 1;
      EXPECT_EQ(numbers.dims.size(), b == 0 ? 2u : 1u) << bank.name;
      ASSERT_EQ(numbers.ints.size(), static_cast<std::size_t>(bank.nspec) * cols) << bank.name;
      for (std::int32_t j = 0; j < bank.nspec; ++j) {
        const auto& dets = in.dets_of_spec[static_cast<std::size_t>(bank.first_spec + j)];
        for (std::size_t k = 0; k < cols; ++k) {
          const std::size_t at = static_cast<std::size_t>(j) * cols + k;
          const Detector* det =
              k < dets.size() ? &in.detectors[static_cast<std::size_t>(dets[k]) - 1] : nullptr;
          EXPECT_EQ(numbers.ints[at], det ? det->udet : 0) << bank.name << " row " << j;
          EXPECT_EQ(angles.reals[at], det ? static_cast<double>(static_cast<float>(det->tthe)) : 0.0)
              << bank.name << " row " << j;
        }
      }
    }
    EXPECT_EQ(h5_storage(f.id, "/entry/instrument/" + names[0] + "/data").deflate, 4);
  }

  // --plain stores the counts contiguous, --gzip N deflates them at level N.
  H5File plain = h5_open((tmp.path / "plain/data/MVD01002.nxs").string());
  H5File gzip2 = h5_open((tmp.path / "gzip2/data/MVD01002.nxs").string());
  ASSERT_TRUE(plain.ok() && gzip2.ok());
  const std::string bank1 = "/entry/instrument/bank1_backscattering/data";
  EXPECT_EQ(h5_storage(plain.id, bank1).layout, H5D_CONTIGUOUS);
  EXPECT_EQ(h5_storage(plain.id, bank1).deflate, -1);
  EXPECT_EQ(h5_storage(gzip2.id, bank1).deflate, 2);
  EXPECT_EQ(h5_dataset(plain.id, bank1).ints, h5_dataset(gzip2.id, bank1).ints);
}

TEST(ExampleNexus, RefusesUnknownFormatsAndGzipForRawRuns) {
  TempDir tmp;
  for (const char* args :
       {"--format xyz", "--gzip 3", "--format nexus --gzip 10", "--format nexus --gzip x",
        "--format events --scale 0", "--scale x"}) {
    const std::string cmd = quoted(gen) + " --out x " + args + " > out.txt 2> err.txt";
    EXPECT_EQ(run_command(cmd), 2) << args;
    EXPECT_EQ(read_file("err.txt").rfind("morlavine_example: ", 0), 0u) << args;
    EXPECT_TRUE(read_file("err.txt").ends_with("; see --help\n")) << args;
  }
  EXPECT_FALSE(fs::exists("x"));
}

}  // namespace

// The example written as events (every count one event at a time inside its
// channel) screens exactly as its RAW and histogram forms, plain or
// deflated, and the event job gives the same bytes at every thread count.
TEST(ExampleEvents, ScreenExactlyLikeTheHistogramsAtEveryThreadCount) {
  TempDir tmp;
  const std::string fewer = "--scale 0.002";
  generate(tmp.path / "raw", fewer);
  generate(tmp.path / "nexus", fewer + " --format nexus");
  generate(tmp.path / "events", fewer + " --format events --plain");
  generate(tmp.path / "events_gzip", fewer + " --format events --gzip 3");
  for (const char* form : {"raw", "nexus", "events", "events_gzip"}) screen(tmp.path / form);
  for (const char* form : {"nexus", "events", "events_gzip"}) {
    SCOPED_TRACE(form);
    expect_same_results(tmp.path / "raw", tmp.path / form);
    EXPECT_EQ(read_file(tmp.path / form / "err.txt"), "");
  }
  H5File plain = h5_open((tmp.path / "events/data/MVD01001.nxs").string());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(h5_storage(plain.id, "/entry/instrument/bank1_backscattering/events/event_id").layout,
            H5D_CONTIGUOUS);
  // rawdump: the event groups with their pulses, and every spectrum's total
  // count as the histograms give it.
  const std::string dump = quoted(MV_RAWDUMP) + " ";
  for (const char* form : {"nexus", "events_gzip"})
    ASSERT_EQ(run_command(dump + quoted((tmp.path / form / "data/MVD01002.nxs").string()) +
                          " --counts | tail -n +2 > " + form + ".counts"),
              0);
  EXPECT_TRUE(read_file("nexus.counts") == read_file("events_gzip.counts"));
  EXPECT_GT(read_file("nexus.counts").size(), 600u * 24u);
  ASSERT_EQ(run_command(dump + quoted((tmp.path / "events/data/MVD01002.nxs").string()) + " > summary.txt"), 0);
  EXPECT_NE(read_file("summary.txt").find(
                "/entry/instrument/bank6_very_low_angle: detector group, spectra 589 to 600, events in "
                "/entry/instrument/bank6_very_low_angle/events ("),
            std::string::npos) << read_file("summary.txt");
  EXPECT_NE(read_file("summary.txt").find(" events, 8 pulses), the detectors' channels"),
            std::string::npos);
  // Every file of the job and both streams, at 1, 2, 3 and 8 threads.
  const fs::path dir = tmp.path / "events";
  std::vector<std::string> files;
  // (The job record holds the thread count.)
  for (const fs::path& f : fs::directory_iterator(dir))
    if (fs::is_regular_file(f) && f.filename() != "morlavine.job") files.push_back(f.filename().string());
  std::map<std::string, std::string> first;
  for (const char* threads : {"1", "2", "3", "8"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const std::string run = "cd " + quoted(dir.string()) + " && MORLAVINE_THREADS=" + threads +
                            " " + quoted(MV_BINARY) + " > morlavine.log 2> err.txt";
    ASSERT_EQ(run_command(run), 0) << read_file(dir / "err.txt");
    for (const std::string& f : files) {
      const std::string bytes = read_file(dir / f);
      if (first.count(f) == 0) first[f] = bytes;
      else EXPECT_TRUE(first[f] == bytes) << f << " differs";
    }
  }
}
