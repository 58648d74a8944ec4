// A NeXus test run written and opened through the run-file operations,
// with its items read back; the run library reset before and after.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nexus/nx_fixture.h"
#include "rawfile/rawfile.h"
#include "support/support.h"
#include "text/text.h"

struct OpenedRun {
  TempDir dir;
  CaptureStdout out;
  std::string name = fixed_text("run.nxs");
  std::int32_t ntc = 0, ndet = 0, nuse = 0, err = -1;
  explicit OpenedRun(const NxRunPlan& plan) {
    reset_rawfile();
    write_nx_run("run.nxs", plan);
    open_data_file(name, ntc, ndet, nuse, err);
  }
  ~OpenedRun() { reset_rawfile(); }
  std::vector<std::int32_t> ints(const char* item, std::int32_t room = 100) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(room));
    std::int32_t n = 0, e = -1;
    getpari(name, item, v.data(), room, n, e);
    EXPECT_EQ(e, 0) << item;
    v.resize(static_cast<std::size_t>(n));
    return v;
  }
  std::vector<float> reals(const char* item, std::int32_t room = 100) {
    std::vector<float> v(static_cast<std::size_t>(room));
    std::int32_t n = 0, e = -1;
    getparr(name, item, v.data(), room, n, e);
    EXPECT_EQ(e, 0) << item;
    v.resize(static_cast<std::size_t>(n));
    return v;
  }
};
