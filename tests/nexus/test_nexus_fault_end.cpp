// The end of a job at a fault inside the HDF5 library, on files (found by the
// fuzz round) on which the library reads or writes past its own heap
// buffers: status 2 and one line naming the file and the files rewritten
// before, each once, and no temporary file left, however the heap was left.
// The handler reads only what was put in static storage beforehand.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "nexus/nx_fixture.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

void write_job(const std::string& damaged) {
  fs::create_directory("data");
  write_file("morlavine.dat",
             "'x' '!' '../'\nNXTEST !\nfault end !\ndata/ !\nnone !\ngroups.grp !\n1\n2 -1\n5.0\n"
             "3.0 2.0\n1\nrun1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n");
  write_file("groups.grp", "1\n2 3 9\n");
  for (int r = 1; r <= 3; ++r) {
    NxRunPlan s;
    s.ntc = 40;
    s.scale = 10.0 * (1.0 + 0.25 * (r - 1));
    s.run = r;
    write_nx_run("data/run" + std::to_string(r) + ".nxs", s);
  }
  write_file("data/run2.nxs", read_file(std::string(MV_TEST_DATA) + "/nexus/" + damaged));
  write_file("spec.bad", "earlier\n");
}

TEST(NexusFaultEnd, OneLineNoTemporaryWhateverTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reports the library's own fault";
#endif
  for (const char* damaged :
       {"hdf5_vlen_heap_overlap.nxs", "hdf5_heap_buffer_overflow.nxs",
        "hdf5_negative_size_param.nxs", "hdf5_vlen_heap_segv.nxs",
        "hdf5_attribute_name_strdup.nxs"}) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(damaged) + ", " + threads + " threads");
      TempDir dir;
      write_job(damaged);
      const int status = run_command(std::string("MORLAVINE_THREADS=") + threads + " '" +
                                     binary() + "' > job.out 2> job.err");
      const std::string err = read_file("job.err");
      EXPECT_EQ(status, 2) << err;
      // One line, naming the damaged file.
      EXPECT_EQ(err.rfind("morlavine_new: data/run2.nxs: ", 0), 0u) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
      // The files rewritten before, each once.
      const std::string head = "rewritten before the end: ";
      const std::size_t at = err.find(head);
      if (at != std::string::npos) {
        std::set<std::string> seen;
        std::string list = err.substr(at + head.size());
        list.pop_back();
        for (std::size_t from = 0;;) {
          const std::size_t comma = list.find(", ", from);
          const std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
          EXPECT_TRUE(seen.insert(name).second) << name << " twice: " << err;
          EXPECT_TRUE(fs::exists(name)) << name;
          if (comma == std::string::npos) break;
          from = comma + 2;
        }
        EXPECT_EQ(seen.count("varnek_run_par.dat"), 1u) << err;
      }
      for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find(".morlavine_new."), std::string::npos)
            << e.path();
      EXPECT_EQ(read_file("spec.bad"), "earlier\n");
      EXPECT_FALSE(fs::exists("run2.bad"));
    }
  }
}

}  // namespace

namespace {

// Sound NeXus runs under limits on the address space (ulimit -v) from far
// too little to enough: the job ends with status 0, or with status 2 saying
// "out of memory" with the limit, never calling the sound file damaged or
// its values of another kind.
// The job on two sound NeXus runs under a limit of `kb` KB on the address
// space; its status and standard error.
int job_under_limit(long kb, std::string& err) {
  fs::create_directory("data");
  write_file("morlavine.dat",
             "'x' '!' '../'\nNXTEST !\nlimits !\ndata/ !\nnone !\ngroups.grp !\n1\n2 -1\n5.0\n"
             "3.0 2.0\n1\nrun1.nxs 1 !\nrun2.nxs 1 !\n");
  write_file("groups.grp", "1\n2 3 9\n");
  for (int r = 1; r <= 2; ++r) {
    NxRunPlan s;
    s.ntc = 40;
    s.scale = 10.0 * r;
    s.run = r;
    write_nx_run("data/run" + std::to_string(r) + ".nxs", s);
  }
  const int status = run_command("sh -c 'ulimit -v " + std::to_string(kb) + "; exec \"" +
                                 binary() + "\"' > job.out 2> job.err");
  err = read_file("job.err");
  return status;
}

// Sound NeXus runs under limits on the address space (ulimit -v) just below
// the least the job needs: the job ends with status 2 saying "out of
// memory" with the limit, never calling the sound file damaged or its
// values of another kind (limits too low for the program to be loaded at
// all, status 127, are the system's).
TEST(NexusUnderAMemoryLimit, OutOfMemoryNeverADamagedFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer needs more address space than any limit leaves";
#endif
  // The least limit, in steps of 4 MB, at which the job runs to its end.
  long enough = 0;
  for (long mb = 32; mb <= 512 && enough == 0; mb += 4) {
    TempDir dir;
    std::string err;
    if (job_under_limit(mb * 1024, err) == 0) enough = mb * 1024;
  }
  ASSERT_GT(enough, 0);
  int ended_short = 0;
  for (long kb = enough - 8 * 1024; kb < enough; kb += 128) {
    const long mb = kb >> 10;
    SCOPED_TRACE(std::to_string(kb) + " KB");
    TempDir dir;
    std::string err;
    const int status = job_under_limit(kb, err);
    if (status == 0 || status == 127) continue;
    ++ended_short;
    EXPECT_EQ(status, 2) << err;
    EXPECT_NE(err.find("out of memory"), std::string::npos) << err;
    EXPECT_NE(err.find("(the address space is limited to " + std::to_string(mb) + " MB: ulimit -v)"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("numbers expected"), std::string::npos) << err;
    EXPECT_EQ(err.find("failed inside itself"), std::string::npos) << err;
  }
  EXPECT_GT(ended_short, 0);
}

}  // namespace
