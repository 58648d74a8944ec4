#include "common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "text/text.h"

namespace fuzz {

namespace {

std::string g_stdout;  // standard output of the text component, dropped per input
std::filesystem::path g_dir;

void remove_dir() {
  std::error_code ec;
  if (g_dir.empty()) return;
  std::filesystem::current_path(std::filesystem::temp_directory_path(ec), ec);
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

void start() {
  static bool started = false;
  if (started) {
    g_stdout.clear();
    return;
  }
  started = true;
  capture_std_out(&g_stdout);
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "mvfuzz-XXXXXX").string();
  if (ec) pattern = "/tmp/mvfuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_dir = pattern;
  // The working directory is a directory below it, so that "../" (the
  // fallback prefix of the targets) stays inside it too.
  std::filesystem::create_directory(g_dir / "work");
  std::filesystem::current_path(g_dir / "work");
  std::atexit(remove_dir);
}

std::vector<std::string> split_parts(std::string_view text, std::size_t n) {
  std::vector<std::string> parts;
  constexpr std::string_view sep = "\n%%\n";
  std::size_t from = 0;
  while (parts.size() + 1 < n) {
    const std::size_t at = text.find(sep, from);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(from, at + 1 - from));  // the part keeps its last line end
    from = at + sep.size();
  }
  parts.emplace_back(text.substr(from));
  parts.resize(n);
  return parts;
}

void put_file(const std::string& name, std::string_view bytes, bool remove_if_empty) {
  if (remove_if_empty && bytes.empty()) {
    std::remove(name.c_str());
    return;
  }
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(name.c_str());
    std::abort();
  }
}

void end_stage() {
  abandon_all_out();
  g_stdout.clear();
}

}  // namespace fuzz
