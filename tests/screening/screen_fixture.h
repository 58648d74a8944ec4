// Common set-up of the screening tests: clean records, a fresh working
// directory, standard output captured.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rawfile/rawfile.h"
#include "records/records.h"
#include "support/support.h"
#include "text/text.h"

// Lines of a text with CR LF record ends (the last record's end included).
inline std::vector<std::string> records_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// A 256-character run name.
inline std::string name256(const std::string& s) { return fixed_text(s, 256); }

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_records();
    reset_rawfile();
    dir = std::make_unique<TempDir>();
    out = std::make_unique<CaptureStdout>();
  }
  void TearDown() override {
    out.reset();
    dir.reset();
  }
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<CaptureStdout> out;
};
