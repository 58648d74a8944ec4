/*
 * Gives tests a scratch directory, captured output and byte-exact file helpers. TempDir and
 * CaptureStdout change process-wide state for as long as they live; the capture ends with none
 * set, so an outer one is not resumed.
 */
#include "support/support.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "text/text.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
  old_cwd = fs::current_path();
  std::random_device rd;
  for (;;) {
    path = fs::temp_directory_path() / ("mvtest-" + std::to_string(rd()));
    // False means that the name is already taken, so another number is drawn; other failures
    // throw.
    if (fs::create_directory(path)) break;
  }
  fs::current_path(path);
}

TempDir::~TempDir() {
  // The error code keeps the destructor from throwing. The directory is left before it is removed.
  std::error_code ec;
  fs::current_path(old_cwd, ec);
  fs::remove_all(path, ec);
}

CaptureStdout::CaptureStdout() { capture_std_out(&text); }
CaptureStdout::~CaptureStdout() { capture_std_out(nullptr); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string crlf(const std::string& lines) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = lines.find('\n', start);
    out.append(lines, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += "\r\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
    // A final LF adds no empty record: "a" and "a\n" both give "a\r\n", while "" gives one bare CR
    // LF.
    if (start == lines.size()) break;
  }
  return out;
}

int run_command(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

std::string fatal_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no FatalError)";
}
