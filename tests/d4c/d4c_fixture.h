// Shared set-up of the D4C tests: a fresh working directory with a data
// directory "data/", clean records, the instrument D4C, and helpers that
// write run files and build the module table the way the run-parameter
// stage does.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "rawfile/rawfile.h"
#include "rawwriter/d4c_writer.h"
#include "records/records.h"
#include "support/support.h"
#include "text/text.h"

// Counts 1000 + 1 .. 1000 + 576: each cell's count tells its place in the file.
inline std::vector<std::int32_t> numbered_counts() {
  std::vector<std::int32_t> c(576);
  std::iota(c.begin(), c.end(), 1001);
  return c;
}

class D4cTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::make_unique<TempDir>();
    std::filesystem::create_directory("data");
    reset_records();
    reset_rawfile();
    run_par.inst_name = fixed_text("D4C", 256);
    run_par.data_dir = fixed_text("data/", 256);
    run_par.data_dir_len = 5;
  }
  void TearDown() override { dir.reset(); }

  // A run file data/<name> at `angle`, and its 256-character run name.
  std::string run_at(const std::string& name, float angle) {
    D4cRun r;
    r.angle = angle;
    write_d4c_run("data/" + name, r);
    return fixed_text(name, 256);
  }

  // Module of each detector, as the run-parameter stage derives it from the
  // (crat, modn) pairs in order of first appearance, and each spectrum's
  // detector.
  static void derive_module_table() {
    auto& p = run_par;
    p.nmod = 0;
    for (std::int32_t d = 1; d <= p.ndet; ++d) {
      std::int32_t m = 1;
      while (m <= p.nmod && !(p.mod_crate[m] == p.crat[d] && p.mod_modn[m] == p.modn[d])) ++m;
      if (m > p.nmod) {
        p.nmod = m;
        p.mod_crate[m] = p.crat[d];
        p.mod_modn[m] = p.modn[d];
        p.mod_ndet[m] = 0;
      }
      p.det_mod[d] = m;
      ++p.mod_ndet[m];
      if (p.spec_of_det[d] >= 1 && p.spec_of_det[d] <= max_spec) p.det_of_spec[p.spec_of_det[d]] = d;
    }
  }

  std::unique_ptr<TempDir> dir;
  CaptureStdout out;
};
