// The header of a NeXus run in the RAW layout (getparc "HDR"), through the
// RAW library's operations: the start time's date for every month of the
// year, and a month out of range leaving the date blank.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <string>

#include "nexus/nx_fixture.h"
#include "rawfile/rawfile.h"
#include "support/support.h"
#include "text/text.h"

namespace {

// The test run, its start time replaced by `iso`; the header's date and
// time (characters 53 to 72 of the RAW header).
std::string date_field(const std::string& iso) {
  reset_rawfile();
  write_nx_run("run.nxs", NxRunPlan());
  {
    const hid_t f = H5Fopen("run.nxs", H5F_ACC_RDWR, H5P_DEFAULT);
    EXPECT_GE(f, 0);
    const hid_t entry = H5Gopen2(f, "entry", H5P_DEFAULT);
    EXPECT_GE(H5Ldelete(entry, "start_time", H5P_DEFAULT), 0);
    nx_text(entry, "start_time", iso);
    H5Gclose(entry);
    H5Fclose(f);
  }
  const std::string name = fixed_text("run.nxs");
  std::int32_t ntc = 0, ndet = 0, nuse = 0, err = -1;
  open_data_file(name, ntc, ndet, nuse, err);
  EXPECT_EQ(err, 0);
  std::string hdr(256, ' ');
  std::int32_t n = 0, e = -1;
  getparc(name, "HDR", &hdr, 1, n, e);
  EXPECT_EQ(e, 0);
  reset_rawfile();
  return hdr.substr(52, 20);
}

TEST(NexusHeader, TheDateOfEveryMonth) {
  TempDir dir;
  CaptureStdout out;
  const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  for (int m = 1; m <= 12; ++m) {
    SCOPED_TRACE(m);
    const std::string mm = (m < 10 ? "0" : "") + std::to_string(m);
    EXPECT_EQ(date_field("2025-" + mm + "-07T23:59:58"),
              "07-" + std::string(months[m - 1]) + "-2025 23:59:58");
  }
  for (const char* odd : {"2025-00-07T10:00:00", "2025-13-07T10:00:00"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(date_field(odd), std::string(20, ' '));
  }
}

}  // namespace
