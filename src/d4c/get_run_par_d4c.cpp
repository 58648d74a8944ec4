// D4C set-up: one detector set (a monitor and nine banks of 64 cells) for
// every distinct detector position among the given runs, the bank-edge cells
// marked bad, and spec.bad rewritten with the marks.
#include "d4c/get_run_par_d4c.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>

#include "records/groups.h"
#include "records/run_par.h"
#include "text/text.h"

namespace {

constexpr std::int32_t cells_per_bank = 64;
constexpr std::int32_t banks_per_set = 9;
constexpr std::int32_t det_per_set = 1 + banks_per_set * cells_per_bank;  // 577
constexpr float monitor_angle = 180.0f;
constexpr float bank_step = 15.0f;
constexpr float same_angle = 1.0e-4f;
constexpr std::int32_t edge_cells = 3;

std::string real_text(float v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Marks of an earlier pass, for spectra 1..8500, until the end of the file or
// the first record that cannot be read.
void read_spec_bad() {
  InFile f;
  if (!open_result_in(f, "spec.bad")) return;
  std::int32_t s = 0;
  std::int32_t mark = 0;
  while (read_free(f, {pi(s), pi(mark)}, true) == ReadStatus::ok)
    if (s >= 1 && s <= max_spec) groups.ibad[s] = mark;
  close_in(f);
}

// Pass over records up to and including the first that holds "SAMPLE" and
// set run_header from it: the text after its first ":" up to column 80.
void read_sample_record(InFile& f, std::string_view path) {
  std::string rec = fixed_text("", name_len);
  do {
    if (read_fmt(f, "(a)", {pa(rec)}, true) != ReadStatus::ok)
      throw FatalError("get_run_par_d4c: run file " + std::string(path) +
                       " has no record containing \"SAMPLE\"");
  } while (rec.find("SAMPLE") == std::string::npos);
  const std::size_t colon = rec.find(':');
  const std::size_t from = colon == std::string::npos ? 0 : colon + 1;
  run_par.run_header = fixed_text(from < 80 ? rec.substr(from, 80 - from) : "", name_len);
}

// The angle of bank 1: the second value of record S+18.
float read_angle(InFile& f, std::string_view path) {
  std::string rec;
  for (std::int32_t i = 1; i <= 17; ++i)
    if (!read_record(f, rec))
      throw FatalError("get_run_par_d4c: run file " + std::string(path) +
                       " ends before its angle record");
  float first = 0.0f;
  float angle = 0.0f;
  if (read_free(f, {pr(first), pr(angle)}, true) != ReadStatus::ok)
    throw FatalError("get_run_par_d4c: cannot read the angle of bank 1 from run file " +
                     std::string(path));
  if (!std::isfinite(angle))
    throw FatalError("get_run_par_d4c: run file " + std::string(path) + " gives the angle " +
                     real_text(angle) + " for bank 1");
  return angle;
}

void add_module(float angle) {
  if (run_par.nmod >= max_mod) {
    write_fmt(std_out(), "(/'get_run_par_d4c> Tried to generate more than ',i6,' modules')",
              {vi(max_mod)});
    throw StopProgram{};
  }
  ++run_par.nmod;
  run_par.mod_angle[run_par.nmod] = angle;
}

std::int32_t add_detector(std::int32_t set, std::int32_t position) {
  if (run_par.ndet >= max_det) {
    write_fmt(std_out(), "(/'get_run_par_d4c> Tried to generate more than ',i6,' detectors')",
              {vi(max_det)});
    throw StopProgram{};
  }
  const std::int32_t k = ++run_par.ndet;
  run_par.spec_of_det[k] = k;
  run_par.crat[k] = set;
  run_par.modn[k] = position;
  return k;
}

// Each detector is its own spectrum, and the screening holds 8500 spectra:
// refuse a set that would not fit (the 15th distinct position).
void check_room_for_set(std::int32_t run, std::string_view path, float angle) {
  if (run_par.ndet + det_per_set <= max_spec) return;
  write_fmt(std_out(), "(/'get_run_par_d4c> Tried to generate more than ',i6,' spectra')",
            {vi(max_spec)});
  const std::string why = "get_run_par_d4c> Run " + std::to_string(run) + " (" +
                          std::string(path) + ") at angle " + real_text(angle) +
                          " would need detector set " +
                          std::to_string(run_par.ndet / det_per_set + 1) +
                          "; the screening holds at most " + std::to_string(max_spec) +
                          " spectra";
  write_free(std_out(), {va(why)});
  throw StopProgram{};
}

// A monitor at 180.0 and nine banks from `angle` on, 15.0 degrees apart; the
// three cells at each end of every bank are marked bad.
void create_set(std::int32_t& nset, float angle) {
  add_module(monitor_angle);
  ++nset;
  add_detector(nset, 1);
  for (std::int32_t b = 2; b <= banks_per_set + 1; ++b) {
    add_module(angle);
    for (std::int32_t c = 1; c <= cells_per_bank; ++c) {
      const std::int32_t k = add_detector(nset, b);
      if (c <= edge_cells || c > cells_per_bank - edge_cells) groups.ibad[k] = -1;
    }
    angle += bank_step;
  }
}

}  // namespace

void get_run_par_d4c(std::span<const std::string> run_name, std::int32_t run_count) {
  run_par.nper = 1;
  read_spec_bad();
  run_par.nmod = 0;
  run_par.ndet = 0;
  std::int32_t nset = 0;

  const auto nrun = std::min<std::size_t>(run_count < 0 ? 0 : static_cast<std::size_t>(run_count),
                                          run_name.size());
  for (std::size_t i = 0; i < nrun; ++i) {
    const std::int32_t run = static_cast<std::int32_t>(i) + 1;
    const std::string path = run_file_name(run_name[i]);
    const std::string_view used(path.data(), used_len(path));

    InFile f;
    errno = 0;
    if (!open_in(f, used)) {
      const std::int32_t status = errno != 0 ? errno : 2;
      write_free(std_out(), {va("Error code"), vi(status), va(" when opening file"), va(used)});
      throw FatalError("get_run_par_d4c: cannot open the file " + std::string(used) + " of run " +
                       std::to_string(run) + ", so its detector position is unknown");
    }
    read_sample_record(f, used);
    const float angle = read_angle(f, used);
    write_free(std_out(), {vi(run), va(" "), va(path), va(" "), vr(angle)});

    bool known = false;
    for (std::int32_t k = 1; k <= run_par.nmod && !known; ++k)
      known = std::fabs(run_par.mod_angle[k] - angle) < same_angle;
    if (!known) {
      check_room_for_set(run, used, angle);
      create_set(nset, angle);
    }
    close_in(f);
  }

  run_par.nspec = run_par.ndet;
  run_par.nspec_period = run_par.ndet;

  OutFile out;
  open_out(out, "spec.bad");
  for (std::int32_t s = 1; s <= run_par.nspec; ++s)
    write_free(out, {vi(s), vi(groups.ibad[s])});
  close_out(out);
}
