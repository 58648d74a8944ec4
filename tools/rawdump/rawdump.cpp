// rawdump: shows what a run file holds, RAW or NeXus, through the project's
// RAW library (which reads NeXus runs through the NeXus reader).
//
//   rawdump FILE                           the run's summary
//   rawdump FILE ITEM [--int|--real|--text] one item by its code
//   rawdump FILE --spectrum N [--period P]  one spectrum with its channel boundaries
//                                          (--spectrum again: more spectra)
//   rawdump FILE --spectra                  every spectrum's detectors and geometry
//
// Exit status 0 on success, 1 when the file or the item cannot be read, 2 on
// a usage error or a NeXus file that cannot serve as a run. The library
// prints its own reports on standard output.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "driver/l1_option.h"
#include "driver/tof_bins.h"
#include "nexus/nexus_run.h"
#include "rawdump/run_file.h"
#include "rawfile/rawfile.h"
#include "text/fail.h"
#include "text/text.h"

#ifndef MORLAVINE_VERSION
#define MORLAVINE_VERSION "unknown"
#endif

using namespace rawdump;

namespace {

const char* usage_text =
    "usage: rawdump FILE                            summary of the run\n"
    "       rawdump FILE ITEM [--int|--real|--text]  one item by its code (NDET, TTHE, HDR, ...)\n"
    "       rawdump FILE --spectrum N [--period P]   counts of spectrum N (0 to NSP1) of period P\n"
    "                                                (default 1) with the channel boundaries;\n"
    "                                                --spectrum again for more, in that order\n"
    "       rawdump FILE --spectra                   every spectrum: its detectors, 2theta and\n"
    "                                                distance (NeXus: its group and row)\n"
    "       rawdump FILE --counts [--period P]       every spectrum's total count over the\n"
    "                                                channels (NeXus events: as histogrammed)\n"
    "       rawdump --help | --version\n"
    "\n"
    "FILE is a RAW file, or a NeXus file (HDF5) of histograms or events (the summary\n"
    "shows each event group's events and pulses). Any of them takes --tof-bins\n"
    "LOW,STEP,HIGH (the time channels of event files without time_of_flight, in\n"
    "microseconds) and --l1 METRES (the incident flight path), as the job does.\n"
    "Text items: HDR TITL USER NAME NOTE. Real items: LEN2 OMEG DELT TTHE PHI EF01-EF06\n"
    "RVPB UTnn TCP1 TCB1 (microseconds) DAT1 RRPB. Every other code is read as integers\n"
    "(TCB1 --int gives the boundaries in clock ticks). A NeXus run gives NDET NMON NSP1\n"
    "NTC1 NPER NUSE NEFF NTRG RUN SPEC UDET CRAT MODN MDET RPB IRPB, LEN2 TTHE PHI DELT\n"
    "TCB1 RVPB RRPB, HDR TITL NAME USER, and TCBS: the spectra (integers) and boundaries\n"
    "(--real) of the monitors with channels of their own.\n";

// ---- what is shown -------------------------------------------------------

enum class Kind { integer, real, text };

Kind kind_of(std::string_view item) {
  for (std::string_view t : {"HDR", "TITL", "USER", "NAME", "NOTE"})
    if (item == t) return Kind::text;
  for (std::string_view r : {"LEN2", "OMEG", "DELT", "TTHE", "PHI", "EF01", "EF02", "EF03", "EF04", "EF05",
                             "EF06", "RVPB", "TCP1", "TCB1", "DAT1", "RRPB"})
    if (item == r) return Kind::real;
  if (item.size() >= 2 && item.substr(0, 2) == "UT") return Kind::real;
  return Kind::integer;
}

std::string count_text(std::size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? " value" : " values");
}

void show_item(const RawFile& f, const std::string& item, Kind kind) {
  if (kind == Kind::text) {
    const std::vector<std::string> v = texts(f, item);
    line(item + ": " + count_text(v.size(), "text"));
    for (const std::string& s : v) line(s);
  } else if (kind == Kind::real) {
    const std::vector<float> v = reals(f, item);
    line(item + ": " + count_text(v.size(), "real"));
    for (std::size_t i = 0; i < v.size(); i += 5) {
      std::string l;
      for (std::size_t j = i; j < v.size() && j < i + 5; ++j) l += (j > i ? " " : "") + real_text(v[j]);
      line(l);
    }
  } else {
    const std::vector<std::int32_t> v = ints(f, item);
    line(item + ": " + count_text(v.size(), "integer"));
    for (std::size_t i = 0; i < v.size(); i += 10) {
      std::string l;
      for (std::size_t j = i; j < v.size() && j < i + 10; ++j) l += (j > i ? " " : "") + std::to_string(v[j]);
      line(l);
    }
  }
}

std::string label(const std::string& s) {
  std::string t = s + ":";
  t.resize(std::max<std::size_t>(t.size() + 1, 18), ' ');
  return t;
}

// The run header's fields (instrument, user, title, start date, start time,
// proton charge: 8, 20, 24, 12, 8 and 8 characters), each without its
// padding, set apart by " | ": the fields fill their widths, so the header
// as stored runs them together.
// A NeXus run's header has the run number in place of the instrument, and
// no proton charge (`fields` 5).
std::string header_fields(const std::string& hdr, std::size_t fields = 6) {
  std::string out;
  std::size_t at = 0;
  const std::size_t widths[] = {8, 20, 24, 12, 8, 8};
  for (std::size_t i = 0; i < fields; ++i) {
    const std::size_t w = widths[i];
    std::string f = at < hdr.size() ? hdr.substr(at, w) : std::string();
    at += w;
    f.erase(0, std::min(f.size(), f.find_first_not_of(' ')));
    f = trim(f);
    out += (i > 0 ? " | " : "") + f;
  }
  return out;
}

void show_summary(const RawFile& f) {
  const std::int32_t ver1 = int_item(f, "VER1");
  line(label("File") + f.path);
  line(label("Run header") + header_fields(texts(f, "HDR")[0]));
  line(label("Title") + texts(f, "TITL")[0]);
  line(label("Instrument name") + texts(f, "NAME")[0]);
  line(label("Run number") + std::to_string(int_item(f, "RUN")));
  line(label("Format version") + std::to_string(ver1));
  std::string versions;
  const char* names[] = {"run", "instrument", "SE", "DAE", "TCB", "user", "data", "notes"};
  for (int k = 2; k <= 9; ++k) {
    const std::string item = "VER" + std::to_string(k);
    const std::string v = (k == 7 && ver1 == 1) ? std::string("none") : std::to_string(int_item(f, item));
    versions += std::string(k > 2 ? ", " : "") + names[k - 2] + " " + v;
  }
  line(label("Section versions") + versions);
  for (const char* item : {"NDET", "NMON", "NSP1", "NTC1", "NPER", "NUSE"})
    line(label(item) + std::to_string(int_item(f, item)));
  std::string comp = "none (data section version 1)";
  if (int_item(f, "VER8") > 1) {
    const std::int32_t type = ints(f, "DHDR").at(0);
    comp = type == 0   ? std::string("none")
           : type == 1 ? std::string("byte-relative")
                       : "type " + std::to_string(type) + " (not readable)";
  }
  line(label("Compression") + comp);
  const std::vector<std::string> notes = texts(f, "NOTE");
  const bool none = crpt_specials.sect_ver[8] == 0 && notes.size() == 1 && notes[0] == " No notes were made";
  line(label("Notes") + (none ? std::string("none")
                              : std::to_string(notes.size()) + (notes.size() == 1 ? " line" : " lines")));
  if (!none)
    for (const std::string& s : notes) line("  " + s);
}

std::string spectra_text(std::int32_t first, std::int32_t rows) {
  if (rows == 1) return "spectrum " + std::to_string(first);
  return "spectra " + std::to_string(first) + " to " + std::to_string(first + rows - 1);
}

// The monitors of the open NeXus run with channels of their own.
std::vector<std::int32_t> own_channel_spectra(const RawFile& f) {
  return f.nexus ? ints(f, "TCBS") : std::vector<std::int32_t>();
}

void show_nexus_summary(const RawFile& f) {
  const NexusRun& r = nexus_run();
  const std::vector<std::int32_t> own = own_channel_spectra(f);
  line(label("File") + f.path);
  line(label("Format") + "NeXus (HDF5)");
  line(label("Entry") + r.entry);
  std::size_t monitors = 0;
  for (const NexusSource& s : r.sources) monitors += s.monitor ? 1 : 0;
  const std::size_t detectors = r.sources.size() - monitors;
  line(label("Groups") + std::to_string(r.sources.size()) + ": " + std::to_string(monitors) +
       (monitors == 1 ? " monitor, " : " monitors, ") + std::to_string(detectors) +
       (detectors == 1 ? " detector group" : " detector groups"));
  for (const NexusSource& s : r.sources) {
    const bool own_channels = std::find(own.begin(), own.end(), s.first) != own.end();
    const std::string counts =
        s.events ? "events in " + s.event_group + " (" + std::to_string(s.nevents) + " events, " +
                       (s.pulses < 0 ? std::string("pulses not given")
                                     : std::to_string(s.pulses) + " pulses") + ")"
                 : "counts in " +
                       std::string(s.data_from_nxdata ? "the entry's NXdata signal " : "its own data ") +
                       s.data;
    line("  " + s.group + ": " + (s.monitor ? "monitor, " : "detector group, ") +
         spectra_text(s.first, s.rows) + ", " + counts + ", " +
         (own_channels ? "channels of its own" : "the detectors' channels"));
  }
  line(label("Run header") + header_fields(texts(f, "HDR")[0], 5));
  line(label("Title") + texts(f, "TITL")[0]);
  line(label("User") + texts(f, "USER")[0]);
  line(label("Instrument name") + texts(f, "NAME")[0]);
  line(label("Run number") + std::to_string(int_item(f, "RUN")));
  for (const char* item : {"NDET", "NMON", "NSP1", "NTC1", "NPER"})
    line(label(item) + std::to_string(int_item(f, item)));
  const std::vector<float> tcb = reals(f, "TCB1");
  if (!tcb.empty())
    line(label("Boundaries") + real_text(tcb.front()) + " to " + real_text(tcb.back()) +
         " microseconds" +
         (own.empty() ? std::string()
                      : " (" + std::to_string(own.size()) +
                            (own.size() == 1 ? " monitor has channels of its own)"
                                             : " monitors have channels of their own)")));
  if (r.events) line(label("Event channels") + "from " + r.tcb_from);
  if (!r.l1_missing.empty()) {
    line(label("Incident flight path") + "none in the file (a job needs --l1 METRES)");
  } else {
    const std::vector<float> rvpb = reals(f, "RVPB");
    if (rvpb.size() >= 23) line(label("Incident flight path") + real_text(rvpb[22]) + " m");
  }
  line(label("Detector numbers") +
       (r.numbered ? std::string("made up: a detector group has no detector_number, its rows "
                                 "are numbered 1, 2, ... across the detector groups")
                   : std::string(r.pixel_ids ? "from pixel_id (0 is a detector)"
                                             : "from detector_number")));
}

// Ascending runs of consecutive numbers as ranges, in the order given:
// "101-103,7,9".
std::string number_list(const std::vector<std::int32_t>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
    out += (out.empty() ? "" : ",") + std::to_string(v[i]);
    if (j > i) out += "-" + std::to_string(v[j]);
    i = j + 1;
  }
  return out.empty() ? "-" : out;
}

std::string padded(std::string s, std::size_t width) {
  if (s.size() < width) s.resize(width, ' ');
  return s;
}

// Every spectrum with its detectors (the user detector numbers, in detector
// order) and the 2theta and distance of its last detector, which the
// screening's group geometry takes; a NeXus run's spectra also with the
// group and row (from 0) they are read from.
void show_spectra(const RawFile& f) {
  const std::int32_t nsp1 = int_item(f, "NSP1");
  const std::vector<std::int32_t> spectrum_of_det = ints(f, "SPEC"), udet = ints(f, "UDET");
  const std::vector<float> tthe = reals(f, "TTHE"), len2 = reals(f, "LEN2");
  const std::size_t ndet = spectrum_of_det.size();
  if (udet.size() != ndet || tthe.size() != ndet || len2.size() != ndet)
    fail("the detector tables SPEC, UDET, TTHE and LEN2 hold " + std::to_string(ndet) + ", " +
         std::to_string(udet.size()) + ", " + std::to_string(tthe.size()) + " and " +
         std::to_string(len2.size()) + " values");
  std::vector<std::vector<std::int32_t>> dets(static_cast<std::size_t>(std::max(nsp1, 0)) + 1);
  std::vector<std::size_t> last(dets.size(), 0);  // 1-based detector index, 0 none
  std::vector<std::string> outside;
  for (std::size_t d = 0; d < ndet; ++d) {
    if (spectrum_of_det[d] < 1 || spectrum_of_det[d] > nsp1) {
      outside.push_back(std::to_string(udet[d]) + " (SPEC " + std::to_string(spectrum_of_det[d]) + ")");
      continue;
    }
    dets[static_cast<std::size_t>(spectrum_of_det[d])].push_back(udet[d]);
    last[static_cast<std::size_t>(spectrum_of_det[d])] = d + 1;
  }
  // Where a NeXus run's spectra are read from: "group[row]", or the
  // monitor's group.
  std::vector<std::string> where(dets.size());
  std::size_t width = 0;
  if (f.nexus) {
    for (const NexusSource& s : nexus_run().sources) {
      for (std::int32_t k = 0; k < s.rows; ++k) {
        const std::size_t at = static_cast<std::size_t>(s.first + k);
        if (at >= where.size()) break;
        where[at] = s.monitor ? s.group : s.group + "[" + std::to_string(k) + "]";
        width = std::max(width, where[at].size());
      }
    }
  }
  line("Spectra of " + f.path + ": " + std::to_string(nsp1) + " spectra (NSP1), " +
       std::to_string(ndet) + " detectors (NDET)");
  line("2theta and distance of each spectrum's last detector, as the file gives them");
  std::string head = "  spectrum  2theta (deg)  distance (m)  ";
  if (f.nexus) head += padded("group[row]", width) + "  ";
  write_record(std_out(), head + "detectors");
  for (std::int32_t s = 1; s <= nsp1; ++s) {
    const auto i = static_cast<std::size_t>(s);
    char geometry[64];
    if (last[i] > 0)
      std::snprintf(geometry, sizeof geometry, "%13.4f %13.4f", static_cast<double>(tthe[last[i] - 1]),
                    static_cast<double>(len2[last[i] - 1]));
    else
      std::snprintf(geometry, sizeof geometry, "%13s %13s", "-", "-");
    char number[16];
    std::snprintf(number, sizeof number, "%10d", s);
    std::string l = std::string(number) + " " + geometry + "  ";
    if (f.nexus) l += padded(where[i].empty() ? "-" : where[i], width) + "  ";
    write_record(std_out(), l + number_list(dets[i]));
  }
  if (!outside.empty()) {
    std::string l;
    for (const std::string& o : outside) l += (l.empty() ? "" : ", ") + o;
    line("Detectors of no spectrum 1 to " + std::to_string(nsp1) + ": " + l);
  }
}

// One spectrum of one period with its channel boundaries; `given`: its
// counts read already (ntc1 + 1 words), or null.
void show_spectrum(const RawFile& f, std::int32_t spectrum, std::int32_t period, const std::int32_t* given) {
  const std::int32_t nsp1 = int_item(f, "NSP1"), nper = int_item(f, "NPER"), ntc1 = int_item(f, "NTC1");
  if (spectrum < 0 || spectrum > nsp1)
    fail("spectrum " + std::to_string(spectrum) + " is outside 0 to " + std::to_string(nsp1) + " (NSP1)");
  if (period < 1 || period > nper)
    fail("period " + std::to_string(period) + " is outside 1 to " + std::to_string(nper) + " (NPER)");
  const std::int32_t file_spec = (period - 1) * (nsp1 + 1) + spectrum;
  // A NeXus monitor with channels of its own is shown over its own
  // boundaries, and over its own channel count where it has one.
  const std::vector<std::int32_t> own = own_channel_spectra(f);
  const auto at = std::find(own.begin(), own.end(), spectrum);
  std::int32_t ntc = ntc1;
  std::size_t from = 0;
  if (at != own.end()) {
    const std::vector<std::int32_t> ntcs = ints(f, "NTCS");
    for (std::size_t i = 0; i < own.size() && i < ntcs.size(); ++i) {
      if (own[i] == spectrum) ntc = ntcs[i];
      if (i < static_cast<std::size_t>(at - own.begin())) from += static_cast<std::size_t>(ntcs[i]) + 1;
    }
  }
  std::vector<std::int32_t> counts(static_cast<std::size_t>(ntc) + 1, 0);
  std::int32_t err = raw_error::ok;
  if (ntc != ntc1) {
    std::int32_t words = 0;
    getdat_own(f.name, file_spec, counts.data(), static_cast<std::int32_t>(counts.size()), words, err);
  } else if (given != nullptr) {
    std::copy(given, given + counts.size(), counts.begin());
  } else {
    getdat(f.name, file_spec, 1, counts.data(), static_cast<std::int32_t>(counts.size()), err);
  }
  if (err != raw_error::ok && err != raw_error::runid_00000)
    fail("cannot read spectrum " + std::to_string(spectrum) + " (error code " + std::to_string(err) + ")");
  std::vector<float> tcb = reals(f, "TCB1");
  if (tcb.size() != static_cast<std::size_t>(ntc1) + 1)
    fail("the file gives " + std::to_string(tcb.size()) + " channel boundaries");
  if (at != own.end()) {
    const std::vector<float> all = reals(f, "TCBS");
    if (all.size() < from + counts.size())
      fail("the file gives " + std::to_string(all.size()) + " boundaries of the monitors with "
           "channels of their own");
    tcb.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
               all.begin() + static_cast<std::ptrdiff_t>(from + counts.size()));
  }
  line("Spectrum " + std::to_string(spectrum) + " of period " + std::to_string(period) + " (file spectrum " +
       std::to_string(file_spec) + ") of " + f.path + ": " + std::to_string(ntc) + " time channels");
  if (at != own.end())
    line(ntc != ntc1 ? "Channels of its own: the monitor's boundaries and channel count (the detectors have " +
                           std::to_string(ntc1) + ")"
                     : "Channels of its own: the monitor's boundaries, not the detectors'");
  line("Channel 0 (before the first boundary): " + std::to_string(counts[0]) + " counts");
  write_record(std_out(), "  channel     from (us)       to (us)      counts");
  long long total = 0;
  for (std::int32_t k = 1; k <= ntc; ++k) {
    const auto i = static_cast<std::size_t>(k);
    write_fmt(std_out(), "(1x,i8,2(1x,f13.4),1x,i11)", {vi(k), vr(tcb[i - 1]), vr(tcb[i]), vi(counts[i])});
    total += counts[i];
  }
  line("Total counts in channels 1 to " + std::to_string(ntc) + ": " + std::to_string(total));
}

std::string padded_left(std::string s, std::size_t width) {
  return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

// Spectra of one period, each shown as show_spectrum shows it, in the
// order given. The counts of those on the detectors' channels are read
// first by blocks of consecutive spectra, each block once (the events of an
// event file are histogrammed once a block, not once a spectrum); a block
// that cannot be read leaves its spectra to be read one by one, which says
// why for the first that fails.
void show_spectra_counts(const RawFile& f, const std::vector<std::int32_t>& spectra, std::int32_t period) {
  if (spectra.size() == 1) return show_spectrum(f, spectra[0], period, nullptr);
  const std::int32_t nsp1 = int_item(f, "NSP1"), nper = int_item(f, "NPER"), ntc1 = int_item(f, "NTC1");
  for (std::int32_t s : spectra)
    if (s < 0 || s > nsp1)
      fail("spectrum " + std::to_string(s) + " is outside 0 to " + std::to_string(nsp1) + " (NSP1)");
  if (period < 1 || period > nper)
    fail("period " + std::to_string(period) + " is outside 1 to " + std::to_string(nper) + " (NPER)");
  const std::vector<std::int32_t> own = own_channel_spectra(f);
  std::vector<std::int32_t> wanted;
  for (std::int32_t s : spectra)
    if (std::find(own.begin(), own.end(), s) == own.end()) wanted.push_back(s);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::int64_t nval = static_cast<std::int64_t>(ntc1) + 1;
  const std::int32_t per_block = static_cast<std::int32_t>(std::max<std::int64_t>(1, (1 << 22) / nval));
  // The counts of each wanted spectrum, kept from the block that held it.
  std::vector<std::int32_t> kept(wanted.size() * static_cast<std::size_t>(nval), 0), counts;
  std::vector<char> read(wanted.size(), 0);
  for (std::size_t i = 0; i < wanted.size();) {
    const std::int32_t s0 = wanted[i];
    std::size_t end = i;
    while (end < wanted.size() && wanted[end] - s0 < per_block) ++end;
    const std::int32_t n = wanted[end - 1] - s0 + 1;
    counts.assign(static_cast<std::size_t>(n * nval), 0);
    std::int32_t err = raw_error::ok;
    getdat(f.name, (period - 1) * (nsp1 + 1) + s0, n, counts.data(), static_cast<std::int32_t>(counts.size()), err);
    if (err == raw_error::ok || err == raw_error::runid_00000)
      for (std::size_t k = i; k < end; ++k) {
        std::copy_n(counts.begin() + (wanted[k] - s0) * nval, nval,
                    kept.begin() + static_cast<std::ptrdiff_t>(k) * nval);
        read[k] = 1;
      }
    i = end;
  }
  for (std::int32_t s : spectra) {
    const auto at = std::lower_bound(wanted.begin(), wanted.end(), s);
    const std::int32_t* given = nullptr;
    if (at != wanted.end() && *at == s && read[static_cast<std::size_t>(at - wanted.begin())])
      given = kept.data() + (at - wanted.begin()) * nval;
    show_spectrum(f, s, period, given);
  }
}

// Every spectrum's total count over channels 1 to NTC1 of one period (a
// NeXus monitor of a channel count of its own: over its own), read through
// the library by blocks.
void show_counts(const RawFile& f, std::int32_t period) {
  const std::int32_t nsp1 = int_item(f, "NSP1"), nper = int_item(f, "NPER"), ntc1 = int_item(f, "NTC1");
  if (period < 1 || period > nper)
    fail("period " + std::to_string(period) + " is outside 1 to " + std::to_string(nper) + " (NPER)");
  const std::int64_t nval = static_cast<std::int64_t>(ntc1) + 1;
  const std::int32_t per_block = static_cast<std::int32_t>(std::max<std::int64_t>(1, (1 << 22) / nval));
  std::vector<std::int32_t> counts;
  const std::vector<std::int32_t> own = own_channel_spectra(f);
  const std::vector<std::int32_t> ntcs = own.empty() ? own : ints(f, "NTCS");
  if (ntcs.size() != own.size()) fail("the file gives " + std::to_string(ntcs.size()) + " channel counts (NTCS) of " + std::to_string(own.size()) + " monitors with channels of their own");
  line("Total counts of each spectrum of period " + std::to_string(period) + " of " + f.path +
       ", channels 1 to " + std::to_string(ntc1));
  write_record(std_out(), "  spectrum        counts");
  long long all = 0;
  for (std::int32_t s0 = 1; s0 <= nsp1; s0 += per_block) {
    const std::int32_t n = std::min(per_block, nsp1 - s0 + 1);
    counts.assign(static_cast<std::size_t>(n * nval), 0);
    std::int32_t err = raw_error::ok;
    getdat(f.name, (period - 1) * (nsp1 + 1) + s0, n, counts.data(),
           static_cast<std::int32_t>(counts.size()), err);
    if (err != raw_error::ok && err != raw_error::runid_00000)
      fail("cannot read spectra " + std::to_string(s0) + " to " + std::to_string(s0 + n - 1) +
           " (error code " + std::to_string(err) + ")");
    for (std::int32_t i = 0; i < n; ++i) {
      long long total = 0;
      for (std::int64_t k = 1; k < nval; ++k) total += counts[static_cast<std::size_t>(i * nval + k)];
      // A monitor of a channel count of its own: over its own channels.
      const auto at = std::find(own.begin(), own.end(), s0 + i);
      if (at != own.end() && ntcs[static_cast<std::size_t>(at - own.begin())] != ntc1) {
        std::vector<std::int32_t> mine(static_cast<std::size_t>(ntcs[static_cast<std::size_t>(at - own.begin())]) + 1);
        std::int32_t words = 0;
        getdat_own(f.name, (period - 1) * (nsp1 + 1) + s0 + i, mine.data(),
                   static_cast<std::int32_t>(mine.size()), words, err);
        if (err != raw_error::ok) fail("cannot read spectrum " + std::to_string(s0 + i) + " (error code " + std::to_string(err) + ")");
        total = 0;
        for (std::size_t k = 1; k < mine.size(); ++k) total += mine[k];
      }
      all += total;
      write_record(std_out(), " " + padded_left(std::to_string(s0 + i), 9) + " " +
                                  padded_left(std::to_string(total), 13));
    }
  }
  line("Total counts of every spectrum: " + std::to_string(all));
}

// The usage text on standard output, one record per line.
void help() {
  write_lines(std_out(), usage_text);
  close_all_out();
}

// A usage error: one line on standard error, status 2.
int usage(const std::string& why) {
  std::fprintf(stderr, "rawdump: %s; see --help\n", why.c_str());
  return 2;
}

bool whole_number(const char* s, std::int32_t& out) {
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, out);
  return ec == std::errc() && p == end && end != s;
}

// The HDF5 library can fail inside itself on a damaged NeXus file: end as
// for any NeXus file that cannot serve as a run (status 2), naming the file.
// A fault anywhere else takes its default course.
extern "C" void hdf5_library_failed(int sig) {
  const char* file = run_file_in_hdf5_library();
  if (file == nullptr) {
    ::signal(sig, SIG_DFL);
    return;  // the fault comes again, with its default action
  }
  static const char head[] = "rawdump: ";
  static const char tail[] = ": the HDF5 library failed inside itself reading this damaged file\n";
  ssize_t ignored = ::write(STDERR_FILENO, head, sizeof head - 1);
  ignored = ::write(STDERR_FILENO, file, std::strlen(file));
  ignored = ::write(STDERR_FILENO, tail, sizeof tail - 1);
  (void)ignored;
  ::_exit(2);
}

void end_cleanly_on_library_failure() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // On a stack of its own (the failure may be a stack overflow); a sanitizer
  // build keeps the sanitizer's own report.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = hdf5_library_failed;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
#endif
}

int run(int argc, char** argv) {
  if (argc < 2) return usage("give a run file");
  const std::string path = argv[1];
  if (path == "--help" || path == "-h") {
    help();
    return 0;
  }
  if (path == "--version" || path == "-V") {
    write_record(std_out(), std::string("rawdump ") + MORLAVINE_VERSION);
    close_all_out();
    return 0;
  }
  if (path.size() > 1 && path[0] == '-') return usage("unknown option " + path);
  std::string item;
  std::vector<std::int32_t> spectra;
  std::int32_t spectrum = -1, period = 1;
  bool want_spectrum = false, have_period = false, want_spectra = false, want_counts = false;
  Kind kind = Kind::integer;
  bool forced = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--spectrum") {
      if (i + 1 >= argc || !whole_number(argv[i + 1], spectrum))
        return usage("--spectrum needs a spectrum number");
      spectra.push_back(spectrum);
      want_spectrum = true;
      ++i;
    } else if (a == "--spectra") {
      want_spectra = true;
    } else if (a == "--counts") {
      want_counts = true;
    } else if (a == "--period") {
      if (i + 1 >= argc || !whole_number(argv[i + 1], period)) return usage("--period needs a period number");
      have_period = true;
      ++i;
    } else if (a == "--tof-bins") {
      // The time channels of event files without time_of_flight, as the job takes them.
      if (i + 1 >= argc) return usage("--tof-bins needs LOW,STEP,HIGH (microseconds)");
      try {
        nexus_set_tof_bins(tof_bins(argv[++i]));
      } catch (const FatalError& e) {
        return usage(std::string("--tof-bins: ") + e.what());
      }
    } else if (a == "--l1") {
      double metres = 0;
      const std::string args[2] = {"--l1", i + 1 < argc ? argv[i + 1] : ""};
      try {
        take_l1_option(std::span<const std::string>(args, i + 1 < argc ? 2u : 1u), metres);
      } catch (const FatalError& e) {
        return usage(e.what());
      }
      nexus_set_l1(metres);
      ++i;
    } else if (a == "--int" || a == "--real" || a == "--text") {
      kind = a == "--int" ? Kind::integer : a == "--real" ? Kind::real : Kind::text;
      forced = true;
    } else if (!a.empty() && a[0] != '-' && item.empty()) {
      item = a;
    } else {
      return usage((a.size() > 1 && a[0] == '-' ? "unknown option " : "unexpected argument ") + a);
    }
  }
  if (want_spectrum && !item.empty()) return usage("give either an item or --spectrum, not both");
  if (want_spectra && (want_spectrum || !item.empty()))
    return usage("--spectra goes alone, without an item or --spectrum");
  if (want_counts && (want_spectrum || want_spectra || !item.empty()))
    return usage("--counts goes alone, or with --period");
  if (have_period && !want_spectrum && !want_counts)
    return usage("--period goes with --spectrum or --counts");
  if (forced && item.empty()) return usage("--int, --real and --text go with an item");
  if (!item.empty() && (item.size() > 4 || item.size() < 2))
    return usage("item codes have 2 to 4 characters: " + item);

  end_cleanly_on_library_failure();
  // A file without an incident flight path is shown all the same.
  nexus_allow_missing_l1(true);
  try {
    RawFile opened;
    try {
      opened = open_raw(path);
    } catch (const Failure& e) {
      // A file missing, unreadable or of no layout it knows: status 2.
      close_all_out();
      std::fprintf(stderr, "rawdump: %s\n", e.why.c_str());
      return 2;
    }
    const RawFile& f = opened;
    if (want_spectrum)
      show_spectra_counts(f, spectra, period);
    else if (want_counts)
      show_counts(f, period);
    else if (want_spectra)
      show_spectra(f);
    else if (!item.empty())
      show_item(f, item, forced ? kind : kind_of(item));
    else if (f.nexus)
      show_nexus_summary(f);
    else
      show_summary(f);
    close_data_file();
    close_all_out();
  } catch (const Failure& e) {
    close_all_out();
    std::fprintf(stderr, "rawdump: %s\n", e.why.c_str());
    return 1;
  } catch (const FatalError& e) {
    // A NeXus file that cannot serve as a run: the reader's line names the
    // file, the HDF5 path and what was expected.
    close_data_file();
    close_all_out();
    std::fprintf(stderr, "rawdump: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    close_all_out();
    std::fprintf(stderr, "rawdump: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
