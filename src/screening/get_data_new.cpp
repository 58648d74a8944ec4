#include "screening/get_data_new.h"

#include <cstdint>
#include <string>

#include "d4c/getdat_d4c.h"
#include "d4c/instrument.h"
#include "rawfile/describe.h"
#include "rawfile/rawfile.h"
#include "records/limits.h"
#include "records/local_data.h"
#include "records/run_par.h"
#include "text/diagnostics.h"
#include "text/text.h"

namespace {

// Why the counts of a block could not be read, by getdat's error code.
std::string count_read_reason(std::int32_t errcode) {
  switch (errcode) {
    case raw_error::not_open:
      return "the file could not be opened for its counts";
    case raw_error::not_delivered:
      return "the spectra asked for lie outside the file, or could not be read";
    case raw_error::not_expandable:
      return "a compressed spectrum could not be expanded";
    case raw_error::unknown_compression:
      return "its counts are compressed in a form that cannot be read";
    default:
      return "its counts could not be read";
  }
}

// The counts of the monitors of `own` of a NeXus run file (`shift`: the
// file spectrum of spectrum 0 of the period read), after checking that the
// file bins its monitors as the reference run does: a monitor whose channel
// count is not the reference run's would be left as zeros, or cut.
void read_own_counts(const std::string& path, std::int32_t shift, std::span<OwnCounts> own) {
  const auto& rp = run_par;
  if (rp.n_own == 0 || !open_file_is_nexus()) return;
  const std::string file(trimmed(path));
  std::int32_t spec[max_own_channels + 1] = {}, ntcs[max_own_channels + 1] = {};
  std::int32_t got = 0, nt = 0, err = raw_error::ok;
  getpari(path, "TCBS", &spec[1], max_own_channels, got, err);
  if (err != raw_error::ok) got = 0;
  getpari(path, "NTCS", &ntcs[1], max_own_channels, nt, err);
  if (err != raw_error::ok || nt != got) nt = 0;
  auto reference_ntc = [&](std::int32_t s) {
    for (std::int32_t i = 1; i <= rp.n_own; ++i)
      if (rp.own_spec[i] == s) return rp.own_ntc[i];
    return rp.ntc;
  };
  for (std::int32_t i = 1; i <= got; ++i) {
    const std::int32_t n = i <= nt ? ntcs[i] : rp.ntc;
    if (n != reference_ntc(spec[i]))
      throw FatalError("get_data: run file " + file + ": monitor spectrum " +
                       std::to_string(spec[i]) + " has " + std::to_string(n) +
                       " time channels, the reference run's has " +
                       std::to_string(reference_ntc(spec[i])) +
                       "; it cannot be compared, and no result file is written");
  }
  for (std::int32_t i = 1; i <= rp.n_own; ++i) {
    if (rp.own_ntc[i] == rp.ntc) continue;
    bool found = false;
    for (std::int32_t j = 1; j <= got; ++j) found = found || spec[j] == rp.own_spec[i];
    if (!found)
      throw FatalError("get_data: run file " + file + ": monitor spectrum " +
                       std::to_string(rp.own_spec[i]) + " has the detectors' " +
                       std::to_string(rp.ntc) + " time channels, the reference run's has " +
                       std::to_string(rp.own_ntc[i]) +
                       "; it cannot be compared, and no result file is written");
  }
  for (OwnCounts& o : own) {
    o.words.assign(static_cast<std::size_t>(o.ntc) + 1, 0);
    std::int32_t words = 0;
    getdat_own(path, shift + o.spectrum, o.words.data(), o.ntc + 1, words, err);
    if (err != raw_error::ok || words != o.ntc + 1)
      throw FatalError("get_data: run file " + file + ": the " + std::to_string(o.ntc) +
                       " time channels of monitor spectrum " + std::to_string(o.spectrum) +
                       " cannot be read; no result file is written");
  }
}

}  // namespace

RunBlock open_block(const std::string& run_name, std::int32_t& period, bool by_pieces) {
  auto& ld = local_data;
  RunBlock rb;
  // An out-of-range period reads period 1, and the caller keeps the 1.
  if (period < 1 || period > run_par.nper) {
    warning("run " + std::string(before_blank(run_name)) + ": period " + std::to_string(period) +
            " in morlavine.dat is outside the reference run's periods 1 to " +
            std::to_string(run_par.nper) + "; period 1 is read");
    period = 1;
  }
  rb.period = period;
  // The block start shifted into the period.
  const std::int64_t ifsn =
      static_cast<std::int64_t>(period - 1) * run_par.nspec_period + ld.blk_first;
  if (ifsn > INT32_MAX)
    throw FatalError("get_data: period " + std::to_string(period) + " of run " +
                     std::string(before_blank(run_name)) +
                     " lies beyond the spectrum numbers of a RAW file");
  ld.blk_ifsn = static_cast<std::int32_t>(ifsn);
  // The path of the run file.
  rb.path = run_file_name(run_name);
  const std::string& path = rb.path;

  // D4C runs are text files of their own.
  if (is_d4c()) {
    ld.blk_words = &ld.blk_counts[1];
    getdat_d4c(path);
    rb.d4c = true;
    return rb;
  }

  // Open the RAW file.
  std::int32_t ntc1 = 0;
  std::int32_t ndet = 0;
  std::int32_t nuse = 0;
  open_data_file(path, ntc1, ndet, nuse, rb.open_err);
  if (rb.open_err != raw_error::ok) {
    write_free(std_out(), {va("Error code"), vi(rb.open_err), va(" when opening"), va(" file"),
                           va(path)});
    write_free(std_out(), {vi(run_par.ntc), vi(ntc1), vi(ndet), vi(rb.open_err)});
  } else {
    pause_at("block");
    check_run_file_unchanged(path);
    // A run is compared channel by channel with the reference run: with
    // another number of time channels its counts would be laid out with
    // another stride (and could run past the block buffer).
    if (ntc1 != run_par.ntc) {
      close_data_file();
      throw FatalError("get_data: run file " + std::string(trimmed(path)) + " has " +
                       std::to_string(ntc1) + " time channels, the reference run has " +
                       std::to_string(run_par.ntc) +
                       "; it cannot be compared, and no result file is written");
    }
    const long long words = static_cast<long long>(ld.blk_nspec) * (ntc1 + 1);
    if (ld.blk_nspec < 0 || words > max_block_words) {
      close_data_file();
      throw FatalError("get_data: block of " + std::to_string(ld.blk_nspec) +
                       " spectra of run file " + std::string(trimmed(path)) + " needs " +
                       std::to_string(words) + " words, more than the block buffer's " +
                       std::to_string(max_block_words));
    }
  }
  rb.by_pieces = by_pieces && getdat_pieces(path, ld.blk_ifsn, ld.blk_nspec, max_block_words,
                                            rb.count_err);
  return rb;
}

void read_block(RunBlock& rb) {
  if (rb.d4c) return;
  auto& ld = local_data;
  rb.by_pieces = false;
  rb.count_err = raw_error::ok;
  ld.blk_words = &ld.blk_counts[1];
  getdat_view(rb.path, ld.blk_ifsn, ld.blk_nspec, &ld.blk_counts[1], max_block_words,
              ld.blk_words, rb.count_err);
}

void finish_block(const RunBlock& rb, std::int32_t& frames, std::span<OwnCounts> own) {
  if (rb.d4c) {
    frames = 1;
    return;
  }
  auto& ld = local_data;
  const std::string& path = rb.path;
  const std::int32_t count_err = rb.count_err;
  const std::int32_t period = rb.period;

  // The monitors with channel counts of their own, read beside the block.
  if (count_err == raw_error::ok || count_err == raw_error::runid_00000) {
    try {
      read_own_counts(path, ld.blk_ifsn - ld.blk_first, own);
    } catch (...) {
      close_data_file();
      throw;
    }
  }

  // The run's integer parameter block; word 10 is the number of frames.
  std::int32_t errcode = rb.open_err;
  std::int32_t rpb[33] = {};
  std::int32_t rpb_len = 0;
  getpari(path, "RPB", &rpb[1], 32, rpb_len, errcode);
  frames = rpb[10];
  // The file is read; it must still be the file it was, whole: a run file
  // cut or rewritten while its block was read leaves counts that are not
  // its own (a mapped page past a cut reads as zeros).
  try {
    check_run_file_unchanged(path);
  } catch (...) {
    close_data_file();
    throw;
  }
  close_data_file();

  // A failed "RPB" read stops the program. The run's counts were not
  // read, so the job has no result: an error (status 2), not a normal end.
  if (errcode != raw_error::ok) {
    write_fmt(std_out(), "(1x,'Error code ',i3,' in GET_DATA_NEW')", {vi(errcode)});
    throw FatalError("get_data: run file " + std::string(trimmed(path)) +
                     " cannot be read (error code " + std::to_string(errcode) + ")" +
                     run_file_reason(path) + "; no result file was rewritten");
  }
  // Counts that were not read would leave the previous load in the block and
  // be compared as this run's: refuse the run instead (runid_00000 only flags
  // the run identifier; its counts are delivered).
  if (count_err != raw_error::ok && count_err != raw_error::runid_00000) {
    throw FatalError("get_data: run file " + std::string(trimmed(path)) + ", spectra " +
                     std::to_string(ld.blk_first) + " to " + std::to_string(ld.blk_last) +
                     " of period " + std::to_string(period) + " (file spectra " +
                     std::to_string(ld.blk_ifsn) + " to " +
                     std::to_string(ld.blk_ifsn + ld.blk_nspec - 1) +
                     "): " + count_read_reason(count_err) + " (error code " +
                     std::to_string(count_err) + ")" + run_file_reason(path) +
                     "; no result file is written");
  }

  // What was loaded.
  write_fmt(std_out(), "(1x,'Got ',i4,' spectra from file ',a80)", {vi(ld.blk_nspec), va(path)});
}

void get_data(const std::string& run_name, std::int32_t& period, std::int32_t& frames,
              std::span<OwnCounts> own) {
  RunBlock rb = open_block(run_name, period, false);
  read_block(rb);
  finish_block(rb, frames, own);
}
