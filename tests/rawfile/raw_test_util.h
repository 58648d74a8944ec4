// Helpers of the RAW library tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "rawfile/rawfile.h"
#include "rawwriter/raw_writer.h"
#include "records/records.h"
#include "support/support.h"
#include "text/text.h"

// A 256-character blank-padded name, as the callers pass them.
inline std::string name256(const std::string& s) {
  std::string n = s;
  if (n.size() < 256) n.resize(256, ' ');
  return n;
}

// 4-byte words from their file bytes.
inline std::vector<std::int32_t> words_of(std::initializer_list<int> bytes) {
  std::vector<unsigned char> b;
  for (int v : bytes) b.push_back(static_cast<unsigned char>(v));
  while (b.size() % 4 != 0) b.push_back(0);
  std::vector<std::int32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), b.size());
  return w;
}

struct IntItem {
  std::vector<std::int32_t> v;
  std::int32_t len = -99;
  std::int32_t err = -99;
};
inline IntItem ipar(const std::string& name, const std::string& item, std::int32_t room = 20000,
                    std::int32_t fill = -7) {
  IntItem r;
  r.v.assign(static_cast<std::size_t>(room) + 8, fill);  // 8 guard words past the room
  getpari(name256(name), item, r.v.data(), room, r.len, r.err);
  return r;
}

struct RealItem {
  std::vector<float> v;
  std::int32_t len = -99;
  std::int32_t err = -99;
};
inline RealItem rpar(const std::string& name, const std::string& item, std::int32_t room = 20000,
                     float fill = -7.0f) {
  RealItem r;
  r.v.assign(static_cast<std::size_t>(room) + 8, fill);
  getparr(name256(name), item, r.v.data(), room, r.len, r.err);
  return r;
}

struct TextItem {
  std::vector<std::string> v;
  std::int32_t len = -99;
  std::int32_t err = -99;
};
inline TextItem cpar(const std::string& name, const std::string& item, std::int32_t room = 10,
                     std::size_t elem = 256) {
  TextItem r;
  r.v.assign(static_cast<std::size_t>(room) + 2, std::string(elem, '?'));
  getparc(name256(name), item, r.v.data(), room, r.len, r.err);
  return r;
}

inline std::int32_t open_raw(const std::string& name) {
  std::int32_t ntc1 = -1, ndet = -1, nuse = -1, err = -1;
  open_data_file(name256(name), ntc1, ndet, nuse, err);
  return err;
}

// The lines of a free-format ferror_add report.
inline std::string ferror_text(const std::string& routine, const std::string& message) {
  return " Error returned from " + routine + "\r\n " + message + "\r\n";
}
inline std::string field256(const std::string& s) { return fixed_text(s, 256); }

// An environment variable set for the life of the object.
struct EnvVar {
  std::string name;
  EnvVar(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
};

// Each test starts with clean records and no RAW file open, in its own
// temporary directory.
class RawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_records();
    reset_rawfile();
  }
  void TearDown() override { reset_rawfile(); }
  TempDir dir;
};
