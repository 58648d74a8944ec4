// Helpers shared by the tests.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

// A fresh temporary directory that the test works in; the previous working
// directory comes back and the directory is removed at the end.
struct TempDir {
  std::filesystem::path old_cwd;
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Standard output of the text component captured for the life of the object.
struct CaptureStdout {
  std::string text;
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
};

// Whole file as bytes ("" when missing), and writing a file of bytes.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Records of a text: each "\n"-separated piece followed by CR LF.
std::string crlf(const std::string& lines_with_lf);
// Run a command in a shell, returning its exit status (-1 if it did not exit).
int run_command(const std::string& cmd);
// The diagnostic of the FatalError that `fn` throws; "(no FatalError)" when
// it throws none.
std::string fatal_text(const std::function<void()>& fn);
