// Every text test starts from blank shared records.
#pragma once
#include <gtest/gtest.h>

#include "rawfile/rawfile.h"
#include "records/records.h"

struct Fresh : ::testing::Test {
  void SetUp() override {
    reset_records();
    reset_rawfile();
  }
};
