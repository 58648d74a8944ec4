// Whole jobs on NeXus runs recorded as events, through the built binary:
// where the time channels come from (the file, the reference run,
// --tof-bins), the numbers no row lists, and every unusable event file
// ending the job with status 2, the file and the HDF5 path named and the
// earlier results untouched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <hdf5.h>

#include "nexuswriter/nexus_writer.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

// The environment variable is read at run time and wins over the path compiled in as MV_BINARY, so
// the same test program can be pointed at another build.
std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

// The channel count of the runs. A run needs one boundary more than channels, hence the loop to k
// <= ntc below: 31 boundaries from 1000 to 1000 + 50 * 30 = 2500. The --tof-bins of 1000,50,2500
// and the 30 channels in an expected warning depend on these numbers.
constexpr std::int32_t ntc = 30;

// Run r: monitor 1 (detector 1), monitor 2 (detector 2), bank1 of 7 rows
// (spectra 3 to 9, detectors 11 to 17, the last row two detectors), more
// beam in later runs, spectrum 5 dead from run 2 on.
NxRun small_run(int r) {
  NxRun run;
  run.title = "events " + std::to_string(r);
  run.start_time = "2024-03-01T10:00:00";
  run.run_number = 100 + r;
  run.pre_sample_flightpath = 10.0;
  run.source_distance = -10.0;
  run.ntc = ntc;
  std::vector<double> tof;
  for (int k = 0; k <= ntc; ++k) tof.push_back(1000.0 + 50.0 * k);
  // Run 1 has beam 1.0, run 2 has 1.25 and run 3 has 1.5. Counts are cut to whole numbers after
  // scaling, so a later run's total is slightly below the scaled total of run 1.
  const double beam = 1.0 + 0.25 * (r - 1);
  for (int m = 1; m <= 2; ++m) {
    NxMonitor mon;
    mon.name = "monitor_" + std::to_string(m);
    mon.detector_number = {m};
    mon.distance = m == 1 ? -1.0 : 1.0;
    for (int k = 0; k < ntc; ++k)
      mon.counts.push_back(static_cast<std::int32_t>(beam * (400 + 10 * k) / m));
    run.monitors.push_back(mon);
  }
  NxBank bank;
  bank.name = "bank1";
  bank.rows = 7;
  bank.columns = 2;
  // Two columns per row, row after row, with 0 in the second place of a row that has one detector.
  // Index 3 is therefore the second place of row 2, which the duplicate detector case overwrites.
  bank.detector_number = {11, 0, 12, 0, 13, 0, 14, 0, 15, 0, 16, 0, 17, 18};
  for (int row = 0; row < 7; ++row)
    for (int k = 0; k < ntc; ++k) {
      // Row index 2 is spectrum 5, because the bank starts at spectrum 3. Run 1 keeps its counts
      // there, so the spectrum goes dead against a sound reference.
      const bool dead = r >= 2 && row == 2;
      bank.counts.push_back(dead ? 0 : static_cast<std::int32_t>(beam * (200 + 7 * row + 3 * (k % 5))));
    }
  bank.time_of_flight = tof;
  bank.distance = {1.5};
  bank.polar_angle = {90.0};
  run.banks.push_back(bank);
  // Each count becomes one event, which fixes the event totals in the expected messages. In run 1
  // the row with index r sums to 30 * (200 + 7r) + 180, and the seven rows give 47670. In run 2
  // the dead row and the rounding leave 51270. Any change to the counts above changes these
  // totals.
  run.events = true;
  return run;
}

// A job directory with the input files ready but no runs: call write or write_all before run. The
// member dir comes first, so it is constructed before the constructor body creates files by
// relative names. The spectra 3 to 9 in groups.grp are the seven rows of bank1, and run1.nxs,
// listed first, is the reference run.
struct Job {
  TempDir dir;
  Job() {
    fs::create_directory("data");
    write_file("morlavine.dat",
               "'x' '!' '../'\nEVTEST ! instrument\nevent job !\ndata/ ! data directory\n"
               "none ! no calibration file\ngroups.grp !\n1   ! monitor spectrum\n2  -1\n5.0\n"
               "3.0  2.0  ! screening limits\n1\nrun1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n");
    write_file("groups.grp", "1\n2 3 9\n");
  }
  // Writes run r, its tree changed by `change` first.
  void write(int r, const NxRun& run, const std::function<void(NxGroup&)>& change = {}) {
    // The change works on the finished tree, so it can make a file that small_run could not
    // describe. It must keep values and shape in step itself. An empty function leaves the tree as
    // it is, and writing a run again replaces its file.
    NxGroup tree = nexus_tree(run);
    if (change) change(tree);
    write_nexus("data/run" + std::to_string(r) + ".nxs", tree);
  }
  void write_all(const std::function<NxRun(int)>& make = small_run) {
    for (int r = 1; r <= 3; ++r) write(r, make(r));
  }
  int status = 0;
  std::string out, err;
  // The arguments go into a shell command as they stand, so the caller must quote them where
  // needed. Status, out and err hold the latest call only.
  void run(const std::string& args = "") {
    status = run_command("'" + binary() + "' " + args + " > job.out 2> job.err");
    out = read_file("job.out");
    err = read_file("job.err");
  }
};

const char* const bank_events = "/entry/instrument/bank1/events";

// The result files of a job, for comparing two jobs.
std::string results() {
  // Run 1 is the reference and has no result files in this list. Each text follows its file name,
  // so a failed comparison shows which file differs.
  std::string all;
  for (const char* f : {"spec.bad", "spike.dat", "run2.bad", "run3.bad", "run2.rat", "run3.rat",
                        "run2.grp", "run3.grp"})
    all += std::string(f) + ":\n" + read_file(f);
  return all;
}

TEST(EventJob, ChannelsFromTheFileTheReferenceRunOrTheOption) {
  // Declared outside the blocks because it must outlive the first job: the results from plain
  // histograms are the standard for the later jobs.
  std::string histograms;
  {
    Job job;
    job.write_all([](int r) {
      NxRun run = small_run(r);
      run.events = false;
      return run;
    });
    job.run();
    ASSERT_EQ(job.status, 0) << job.err;
    histograms = results();
  }
  // Events with boundaries of their own screen as the histograms.
  {
    Job job;
    job.write_all();
    job.run();
    ASSERT_EQ(job.status, 0) << job.err;
    EXPECT_EQ(job.err, "");
    EXPECT_EQ(results(), histograms);
  }
  // A histogram reference run gives its channels to event runs without any.
  {
    Job job;
    NxRun ref = small_run(1);
    ref.events = false;
    job.write(1, ref);
    for (int r = 2; r <= 3; ++r) {
      NxRun run = small_run(r);
      // Without its own boundaries an event run can take its channels only from run 1, which is
      // written above as histograms.
      run.event_boundaries = false;
      job.write(r, run);
    }
    job.run();
    ASSERT_EQ(job.status, 0) << job.err;
    EXPECT_EQ(job.err, "");
    EXPECT_EQ(results(), histograms);
  }
  // --tof-bins gives the same channels to runs without boundaries.
  {
    Job job;
    job.write_all([](int r) {
      NxRun run = small_run(r);
      run.event_boundaries = false;
      return run;
    });
    // From 1000 to 2500 in steps of 50 gives 1500 / 50 = 30 channels, the same as in the files, so
    // the results must match to the byte.
    job.run("--tof-bins 1000,50,2500");
    ASSERT_EQ(job.status, 0) << job.err;
    EXPECT_EQ(job.err, "");
    EXPECT_EQ(results(), histograms);
    job.run("--tof-bins=1000,50,2500");
    EXPECT_EQ(job.status, 0) << job.err;
    EXPECT_EQ(results(), histograms);
  }
  // --tof-bins replaces a file's own boundaries, with a warning per run;
  // the channels are the option's (logarithmic here, the last one shortened).
  {
    Job job;
    job.write_all();
    // A negative step makes each boundary 1.03 times the one before. The 30th step reaches about
    // 2427 and the 31st would pass 2500 by a hair, so the last channel ends at 2500 and there are
    // 31.
    job.run("--tof-bins 1000,-0.03,2500");
    ASSERT_EQ(job.status, 0) << job.err;
    for (int r = 1; r <= 3; ++r) {
      const std::string said = "morlavine_new: warning: data/run" + std::to_string(r) +
                               ".nxs: --tof-bins replaces the boundaries of "
                               "/entry/instrument/bank1/time_of_flight (30 channels) for its events";
      EXPECT_NE(job.err.find(said), std::string::npos) << job.err;
      // The second search starts one character after the first hit. If the text is missing
      // altogether, npos + 1 wraps to 0 and this check passes, leaving the failure to the line
      // above.
      EXPECT_EQ(job.err.find(said, job.err.find(said) + 1), std::string::npos) << "said twice";
    }
    const std::string tcb = read_file("varnek_sam_tcb.dat");
    EXPECT_NE(tcb.find(" No. of time channels =  31"), std::string::npos) << tcb;  // 1000 * 1.03^30 < 2500
    // The last boundary must be HIGH itself, 2500, and not the next logarithmic step.
    EXPECT_NE(tcb.find("0.250000E+04"), std::string::npos) << tcb;
  }
}

TEST(EventJob, EventsOfUnlistedNumbersAreSaidOncePerRun) {
  Job job;
  job.write_all();
  // Run 2: three events of detector 99 and one of 7 in the bank, which no
  // row lists, and two of detector 5 in monitor 2, whose only detector is 2.
  job.write(2, small_run(2), [](NxGroup& tree) {
    for (const auto& [group, extra] :
         {std::pair<std::string, std::vector<std::int64_t>>{bank_events, {99, 7, 99, 99}},
          {"/entry/monitor_2/events", {5, 5}}}) {
      NxDataset* ids = find_dataset(tree, group + "/event_id");
      NxDataset* tofs = find_dataset(tree, group + "/event_time_offset");
      // A failed ASSERT leaves only this lambda, not the test; the job would still be written and
      // run.
      ASSERT_TRUE(ids != nullptr && tofs != nullptr);
      for (std::int64_t id : extra) {
        // Each event goes in at the front, so the list ends up reversed: 99, 99, 7, 99, and the
        // first new numbers met are 99, then 7. The time 1200 lies inside the channels, so only
        // the detector number keeps these events from being counted.
        ids->values.ints.insert(ids->values.ints.begin(), id);
        tofs->values.reals.insert(tofs->values.reals.begin(), 1200.0);
      }
      ids->values.shape = {ids->values.ints.size()};
      tofs->values.shape = {tofs->values.reals.size()};
      // The added events belong to the first pulse. Its index stays 0, and every later pulse moves
      // up by the number added, 4 in the bank and 2 in the monitor.
      NxDataset* index = find_dataset(tree, group + "/event_index");
      for (std::size_t p = 1; p < index->values.ints.size(); ++p)
        index->values.ints[p] += static_cast<std::int64_t>(extra.size());
    }
  });
  job.run();
  ASSERT_EQ(job.status, 0) << job.err;
  const std::string said =
      "morlavine_new: warning: data/run2.nxs: 6 events of detector numbers that no row lists "
      "(/entry/monitor_2/events, /entry/instrument/bank1/events) are not counted; the first "
      "numbers: 5, 99, 7\n";
  // The whole of standard error is compared, so a second warning, or one about run 1 or 3, fails
  // the test. The total is 2 + 4 = 6, with the monitor's number first.
  EXPECT_EQ(job.err, said);
}

// One row per unusable event run: status 2, the file, the HDF5 path and
// what was expected on standard error, the earlier result files as they
// were.
TEST(EventJob, UnusableEventFilesEndTheJob) {
  using Change = std::function<void(NxGroup&)>;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  auto dataset = [](NxGroup& t, const std::string& name) {
    NxDataset* d = find_dataset(t, std::string(bank_events) + "/" + name);
    EXPECT_TRUE(d != nullptr) << name;
    return d;
  };
  // The run is the one rewritten with the fault. The text in says follows the program name and is
  // searched for, so it may stop before the end of the message.
  struct Case {
    const char* name;
    int run;
    bool no_boundaries;
    Change change;
    std::string says;
  };
  // Messages count pulses and rows from 1 while the changes index from 0: ints[3] is pulse 4.
  const std::vector<Case> cases = {
      {"times and numbers of different lengths", 2, false,
       [&](NxGroup& t) {
         NxDataset* d = dataset(t, "event_time_offset");
         d->values.reals.pop_back();
         d->values.shape = {d->values.reals.size()};
       },
       "data/run2.nxs: /entry/instrument/bank1/events/event_time_offset holds 51269 values, "
       "51270 expected (one per event, as /entry/instrument/bank1/events/event_id)"},
      {"event_index decreasing", 2, false,
       [&](NxGroup& t) { dataset(t, "event_index")->values.ints[3] = 1; },
       "data/run2.nxs: /entry/instrument/bank1/events/event_index decreases at pulse 4 (12960 then 1)"},
      {"event_index negative", 3, false,
       [&](NxGroup& t) { dataset(t, "event_index")->values.ints.back() = -5; },
       "data/run3.nxs: /entry/instrument/bank1/events/event_index holds -5 at pulse 8; the "
       "first event of each pulse, 0 or more, expected"},
      {"no event_id", 2, false,
       [&](NxGroup& t) { remove_node(t, std::string(bank_events) + "/event_id"); },
       "data/run2.nxs: /entry/instrument/bank1/events holds no event_id"},
      {"real detector numbers", 1, false,
       [&](NxGroup& t) {
         NxDataset* d = dataset(t, "event_id");
         d->values.type = NxType::float32;
       },
       "data/run1.nxs: /entry/instrument/bank1/events/event_id has the shape [47670] of "
       "float32, integer detector numbers [events] expected"},
      {"integer times", 1, false,
       [&](NxGroup& t) {
         NxDataset* d = dataset(t, "event_time_offset");
         d->values.type = NxType::int32;
         // The times lose their fractions so that the values suit the integer type; only the type
         // is then at fault.
         for (double& v : d->values.reals) v = static_cast<double>(static_cast<std::int64_t>(v));
       },
       "data/run1.nxs: /entry/instrument/bank1/events/event_time_offset has the shape [47670] "
       "of int32, 32- or 64-bit real times [events] expected"},
      {"an unknown unit of time", 2, false,
       [&](NxGroup& t) {
         set_attribute(dataset(t, "event_time_offset")->attributes,
                       nx_attr("units", nx_string("fortnights")));
       },
       "data/run2.nxs: /entry/instrument/bank1/events/event_time_offset has the unit "
       "\"fortnights\""},
      {"no detector_number and no event_id", 1, false,
       [&](NxGroup& t) {
         // Both must go, since the message names either one as a source of detector numbers.
         remove_node(t, "/entry/instrument/bank1/detector_number");
         remove_node(t, "/entry/instrument/bank1/events/event_id");
       },
       "data/run1.nxs: /entry/instrument/bank1 holds events (/entry/instrument/bank1/events) "
       "but no detector_number, pixel_id or event_id"},
      {"a detector in two rows", 1, false,
       [&](NxGroup& t) {
         find_dataset(t, "/entry/instrument/bank1/detector_number")->values.ints[3] = 11;
       },
       "data/run1.nxs: /entry/instrument/bank1/detector_number lists detector 11 in rows 1 and 2"},
      {"no boundaries anywhere", 1, true, {},
       "data/run1.nxs: /entry/instrument/bank1 holds events but no time_of_flight, and no "
       "reference run gives boundaries: give the time channels with --tof-bins LOW,STEP,HIGH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    job.write_all();
    NxRun run = small_run(c.run);
    // For the case without boundaries this touches run 1 alone. Runs 2 and 3 keep theirs, which
    // shows that the reference run does not borrow from later runs.
    run.event_boundaries = !c.no_boundaries;
    job.write(c.run, run, c.change);
    write_file("spec.bad", "earlier\n");
    write_file("spike.dat", "earlier\n");
    job.run();
    EXPECT_EQ(job.status, 2) << job.err;
    EXPECT_NE(job.err.find("morlavine_new: " + c.says), std::string::npos) << job.err;
    EXPECT_EQ(read_file("spec.bad"), "earlier\n");
    EXPECT_EQ(read_file("spike.dat"), "earlier\n");
    // This holds for a fault in run 3 too, so no result of run 2 may be written before run 3 has
    // been found usable.
    EXPECT_FALSE(fs::exists("run2.bad"));
  }
}

// A --tof-bins that gives no channels ends the job before it reads anything.
TEST(EventJob, UnusableTofBinsEndTheJobAtOnce) {
  // Two rows break more than one rule or only just show it. The range 0,0.1,20000 would need
  // 200000 channels. The range 1e7,1e-9,2e7 is also far over the channel limit, yet the message
  // must be about the width.
  const std::pair<const char*, const char*> cases[] = {
      {"1000,50", "three numbers LOW,STEP,HIGH (microseconds) expected"},
      {"1000,50,2500,3", "three numbers LOW,STEP,HIGH"},
      {"a,50,2500", "three numbers LOW,STEP,HIGH"},
      {"2500,50,1000", "LOW must be below HIGH"},
      {"1000,0,2500", "STEP must not be 0"},
      {"0,-0.01,2500", "logarithmic channels (a negative STEP) need LOW above 0"},
      {"0,0.1,20000", "more than 7499 channels"},
      {"1e7,1e-9,2e7", "channels of width 1e-09 at 10000000 microseconds are too narrow"},
      {"", "three numbers"},
  };
  for (const auto& [bins, says] : cases) {
    SCOPED_TRACE(bins);
    Job job;
    job.write_all();
    // The single quotes keep the value one argument whatever it contains.
    job.run(std::string("--tof-bins '") + bins + "'");
    EXPECT_EQ(job.status, 2) << job.err;
    EXPECT_NE(job.err.find(std::string("morlavine_new: --tof-bins ") + bins + ": " + says),
              std::string::npos) << job.err;
    EXPECT_EQ(job.out, "");
    EXPECT_FALSE(fs::exists("spec.bad"));
  }
}

}  // namespace

namespace {

// A deflated chunk of events that does not decompress ends the job naming
// the dataset and the chunk's first event.
TEST(EventJob, DamagedChunkOfEventsEndsTheJob) {
  Job job;
  job.write_all();
  NxRun run = small_run(2);
  run.gzip = 4;
  // The offset written below must be the start of a chunk, a multiple of this size. With 51270
  // events in run 2, offset 20000 starts the third chunk, which holds events 20001 to 30000
  // counted from 1.
  run.event_chunk = 10000;
  job.write(2, run);
  const hid_t f = H5Fopen("data/run2.nxs", H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  const hid_t d = H5Dopen2(f, (std::string(bank_events) + "/event_time_offset").c_str(), H5P_DEFAULT);
  const hsize_t at = 20000;
  const char junk[] = "not a deflate stream";
  // The chunk is stored as given, past the filters. A filter mask of 0 marks every filter as
  // applied, so a reader will try to inflate these bytes. EXPECT lets the test go on to close the
  // handles.
  EXPECT_GE(H5Dwrite_chunk(d, H5P_DEFAULT, 0, &at, sizeof junk, junk), 0);
  H5Dclose(d);
  // The file is closed before the job starts, so that the damaged chunk is on disk when the
  // program opens it.
  H5Fclose(f);
  job.run();
  EXPECT_EQ(job.status, 2) << job.err;
  EXPECT_NE(job.err.find("morlavine_new: data/run2.nxs: /entry/instrument/bank1/events/"
                         "event_time_offset: the chunk of events from 20001 cannot be decompressed"),
            std::string::npos) << job.err;
  EXPECT_FALSE(fs::exists("run2.bad"));
}

}  // namespace
