// What a call of the module writes on the process's standard output and
// standard error, set aside while it runs: the interpreter's own streams
// show nothing of it, and the text comes back to be turned into warnings
// and exceptions.
#pragma once
#include <string>

// While it lives: file descriptor 2 (and 1, unless `out_fd` is given, to
// which 1 then goes) write into memory; the text component's standard
// output too. Restored, in the reverse order, by `finish` or at the end.
class StreamsAside {
 public:
  explicit StreamsAside(int out_fd = -1);
  ~StreamsAside();
  StreamsAside(const StreamsAside&) = delete;
  StreamsAside& operator=(const StreamsAside&) = delete;
  // Put the streams back; returns what was written on standard error (and
  // appends to `out` what was written on standard output, when it went to
  // memory).
  std::string finish(std::string* out = nullptr);
  // False when the streams could not be set aside (nothing was changed).
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  int saved_out_ = -1, saved_err_ = -1, mem_out_ = -1, mem_err_ = -1;
  bool ok_ = false, done_ = false;
  std::string why_;
};
