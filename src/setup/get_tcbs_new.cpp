// Time-channel boundaries and widths of the reference run, in microseconds;
// listed in varnek_sam_tcb.dat.
#include "setup/get_tcbs_new.h"

#include <cstdint>
#include <string>
#include <vector>

#include "d4c/instrument.h"
#include "rawfile/describe.h"
#include "rawfile/rawfile.h"
#include "records/run_par.h"
#include "text/text.h"

namespace {

// Integer sum and difference as the acquisition system forms them, with
// two's-complement wrap-around instead of undefined overflow.
std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) +
                                   static_cast<std::uint32_t>(b));
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) -
                                   static_cast<std::uint32_t>(b));
}

// The boundaries of a NeXus run as the file gives them, in microseconds, and
// each width the difference of two neighbouring boundaries; the monitors
// binned unlike the detectors keep their own widths.
void read_given_boundaries(const std::string& name) {
  auto& rp = run_par;
  const std::string file(trimmed(name));
  std::int32_t got = 0;
  std::int32_t err = raw_error::ok;
  getparr(name, "TCB1", &rp.tcb_run[1], max_tcb, got, err);
  if (err != raw_error::ok || got != rp.ntcb)
    throw FatalError("get_tcbs: the time-channel boundaries of the reference run " + file +
                     " cannot be read; no result file has been written");
  for (std::int32_t k = 1; k <= rp.ntc; ++k) rp.tcw_run[k] = rp.tcb_run[k + 1] - rp.tcb_run[k];
  rp.n_own = 0;
  getpari(name, "TCBS", &rp.own_spec[1], max_own_channels, got, err);
  if (err != raw_error::ok)
    throw FatalError("get_tcbs: the monitors binned unlike the detectors in the reference run " +
                     file + " cannot be read; no result file has been written");
  rp.n_own = got;
  if (rp.n_own == 0) return;
  // Their channel counts: the detectors' unless the file gives its own.
  std::int32_t ntcs[max_own_channels + 1] = {};
  getpari(name, "NTCS", &ntcs[1], max_own_channels, got, err);
  const bool counts_given = err == raw_error::ok && got == rp.n_own;
  std::int64_t words = 0;
  for (std::int32_t i = 1; i <= rp.n_own; ++i) {
    rp.own_ntc[i] = counts_given ? ntcs[i] : rp.ntc;
    if (rp.own_ntc[i] < 1 || rp.own_ntc[i] >= max_tcb)
      throw FatalError("get_tcbs: monitor spectrum " + std::to_string(rp.own_spec[i]) +
                       " of the reference run " + file + " has " +
                       std::to_string(rp.own_ntc[i]) + " time channels of its own; 1 to " +
                       std::to_string(max_tcb - 1) + " are needed; no result file has been written");
    words += rp.own_ntc[i] + 1;
  }
  std::vector<float> own(static_cast<std::size_t>(words));
  getparr(name, "TCBS", own.data(), static_cast<std::int32_t>(own.size()), got, err);
  if (err != raw_error::ok || got != static_cast<std::int32_t>(own.size()))
    throw FatalError("get_tcbs: the boundaries of the monitors binned unlike the detectors in "
                     "the reference run " + file + " cannot be read; no result file has been written");
  const float* b = own.data();
  for (std::int32_t i = 1; i <= rp.n_own; ++i) {
    for (std::int32_t k = 1; k <= rp.own_ntc[i]; ++k) rp.own_tcw[i][k] = b[k] - b[k - 1];
    b += rp.own_ntc[i] + 1;
  }
}

// The boundaries of a RAW run: clock ticks of 1/32 microsecond, scaled by
// the prescale, shifted by the acquisition delay (DAE parameter 24).
void read_raw_boundaries(const std::string& name) {
  auto& rp = run_par;
  std::int32_t scratch_ntc = 0, scratch_ndet = 0, scratch_nuse = 0;
  std::int32_t err = raw_error::ok;
  open_data_file(name, scratch_ntc, scratch_ndet, scratch_nuse, err);
  if (err != raw_error::ok) {
    write_free(std_out(), {va("Error code"), vi(err), va(" when opening file"), va(name)});
    throw FatalError("get_tcbs: cannot open the reference run's RAW file " +
                     std::string(name, 0, used_len(name)) + " (error code " +
                     std::to_string(err) + ")" + run_file_reason(name) +
                     "; no result file has been written");
  }

  check_run_file_unchanged(name);
  // Every item here feeds the boundaries and widths that the whole
  // screening weighs its counts with: one that cannot be read (already
  // reported by the library) makes the run unusable.
  const char* const stage = "get_tcbs";
  const char* const unchanged = "no result file has been written";
  getpari_or_refuse(stage, "the number of time channels", name, "NTC1", &rp.ntc, 1, unchanged);
  if (rp.ntc >= max_tcb) {
    // ntc + 1 boundaries would not fit the boundary tables.
    const std::int64_t nb = static_cast<std::int64_t>(rp.ntc) + 1;
    rp.ntcb = static_cast<std::int32_t>(nb > INT32_MAX ? INT32_MAX : nb);
    close_data_file();
    stop_greater_than_dimension("time boundaries", rp.ntcb, max_tcb,
                                "the reference run " + std::string(trimmed(name)) +
                                    " has NTC1 = " + std::to_string(rp.ntc) + ", so");
  }
  rp.ntcb = rp.ntc + 1;
  rp.n_own = 0;
  if (open_file_is_nexus()) {
    read_given_boundaries(name);
    close_data_file();
    return;
  }
  std::int32_t raw[max_tcb + 1] = {};
  std::int32_t prescale = 0;
  std::int32_t daep[64 + 1] = {};
  getpari_or_refuse(stage, "the time-channel boundaries", name, "TCB1", &raw[1], max_tcb,
                    unchanged);
  getpari_or_refuse(stage, "the prescale of the time channels", name, "PRE1", &prescale, 1,
                    unchanged);
  getpari_or_refuse(stage, "the acquisition parameters", name, "DAEP", &daep[1], 64, unchanged);
  close_data_file();

  const float f = 0.03125f * static_cast<float>(prescale);
  const std::int32_t offset = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(daep[24]) * 128u);
  for (std::int32_t k = 1; k <= rp.ntcb; ++k) {
    rp.tcb_run[k] = f * static_cast<float>(wrap_add(offset, raw[k]));
  }
  for (std::int32_t k = 1; k <= rp.ntc; ++k) {
    rp.tcw_run[k] = f * static_cast<float>(wrap_sub(raw[k + 1], raw[k]));
  }
}

}  // namespace

void get_tcbs(std::span<const std::string> run_name) {
  auto& rp = run_par;
  const std::string name = run_file_name(run_name[0]);

  if (is_d4c()) {
    // No time of flight: one channel around zero.
    rp.ntc = 1;
    rp.ntcb = 2;
    rp.tcb_run[1] = -1.0f;
    rp.tcb_run[2] = 1.0f;
    rp.tcw_run[1] = 2.0f;
  } else {
    read_raw_boundaries(name);
  }

  rp.ntc_ref = rp.ntc;
  rp.ntcb_ref = rp.ntc_ref + 1;

  OutFile out;
  open_out(out, "varnek_sam_tcb.dat");
  write_fmt(out, "(A)", {va(name)});
  write_free(out, {va(" No. of time channels = "), vi(rp.ntc_ref)});
  write_free(out, {va(" No. of time channel boundaries = "), vi(rp.ntcb_ref)});
  write_free(out, {va(" Time channel boundaries (musec) :- ")});
  write_fmt(out, "(5(1x,e13.6))", real_values(rp.tcb_run, rp.ntcb_ref));
  write_free(out, {va(" Time channel widths (musec) :- ")});
  write_fmt(out, "(5(1x,e13.6))", real_values(rp.tcw_run, rp.ntc_ref));
  close_out(out);
}
