#include "screening/get_ratio_new.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "records/dims.h"
#include "records/groups.h"
#include "records/limits.h"
#include "records/local_data.h"
#include "records/run_par.h"
#include "rawfile/rawfile.h"
#include "records/spec_ratio.h"
#include "screening/files.h"
#include "screening/find_spike.h"
#include "screening/get_data_new.h"
#include "screening/kernels.h"
#include "text/diagnostics.h"
#include "text/text.h"
#include "threads/threads.h"

namespace {

// get_ratio_new.dat, a diagnostic dump, shows the words of this spectrum of
// the block (its place in the block, not a spectrum number).
constexpr std::int32_t dump_spectrum = 100;

void empty_line(OutFile& f) { write_free(f, std::span<const Value>()); }

void show_progress(std::int32_t b, std::int32_t nblk, std::int32_t r, std::int32_t nrun,
                   const std::string& name) {
  progress("ratios: block " + std::to_string(b) + " of " + std::to_string(nblk) + ", run " +
           std::to_string(r) + " of " + std::to_string(nrun) + " (" +
           std::string(before_blank(name)) + ")");
}

// Refuse settings that would divide by zero or reach past the buffers before
// the long work starts.
void check_setup(std::int32_t nrun, std::span<const std::string> run_name,
                 std::span<std::int32_t> period) {
  const auto& rp = run_par;
  if (nrun < 1 || nrun > max_runs || run_name.size() < static_cast<std::size_t>(nrun) ||
      period.size() < static_cast<std::size_t>(nrun)) {
    throw FatalError("get_ratio: " + std::to_string(nrun) + " runs given; 1 to " +
                     std::to_string(max_runs) + " runs with a name and a period each are needed");
  }
  const std::string ref(before_blank(run_name[0]));
  if (rp.nspec < 1 || rp.nspec > dims.spectra) {
    throw FatalError("get_ratio: the reference run " + ref + " gives " +
                     std::to_string(rp.nspec) + " spectra; 1 to " + std::to_string(dims.spectra) +
                     " are needed");
  }
  if (rp.ntcb_ref < 2 || rp.ntcb_ref > max_tcb) {
    throw FatalError("get_ratio: the reference run " + ref + " gives " +
                     std::to_string(rp.ntcb_ref) + " time-channel boundaries; 2 to " +
                     std::to_string(max_tcb) + " (at least one time channel) are needed");
  }
  if (rp.ntcb != rp.ntcb_ref || rp.ntc != rp.ntcb - 1) {
    throw FatalError("get_ratio: the time channels in use (" + std::to_string(rp.ntc) +
                     " channels, " + std::to_string(rp.ntcb) +
                     " boundaries) are not those of the reference run " + ref + " (" +
                     std::to_string(rp.ntcb_ref) + " boundaries)");
  }
  if (monitor.mon_spec < 1 || monitor.mon_spec > rp.nspec) {
    throw FatalError("get_ratio: monitor spectrum " + std::to_string(monitor.mon_spec) +
                     " is not one of the spectra 1 to " + std::to_string(rp.nspec) +
                     " of the reference run " + ref);
  }
}

// The words of the block's 100th spectrum (block words first .. first + n - 1)
// as a copy of the whole loaded block into reals would leave them: words
// beyond the block keep what an earlier copy left.
void copy_dump_words(std::vector<float>& to, std::int32_t first, std::int32_t n) {
  const std::int32_t last = std::min(first + n - 1, local_data.blk_nwords);
  const std::int32_t* words = block_words(local_data);
  for (std::int32_t j = first; j <= last; ++j) {
    to[static_cast<std::size_t>(j - first)] = static_cast<float>(words[j - 1]);
  }
}

// Spectra per piece of the work spread over the threads: a multiple of the
// four spectra the integration takes together.
constexpr std::int32_t piece_spectra = 8;
// Spectra per piece where the pieces are read by the threads themselves:
// as many as stay in a core's caches while they are searched and integrated.
constexpr std::int32_t read_piece_spectra = 16;

// The spectra of the block binned unlike the others (NeXus monitors with
// channels of their own), in spectrum order: their place in the block,
// their channel count and widths, and, for those with another channel
// count than the detectors', their counts as read beside the block.
struct OwnChannels {
  std::int32_t t = 0;
  std::int32_t ntc = 0;
  std::span<const float> tcw;
  const std::int32_t* words = nullptr;  // channel 0 of its counts; nullptr: in the block
  std::vector<float> ref;  // the reference run's counts as reals, channel 0 first
};
std::vector<OwnChannels> own_channels_of_block() {
  const auto& rp = run_par;
  const auto& ld = local_data;
  std::vector<OwnChannels> own;
  for (std::int32_t i = 1; i <= rp.n_own; ++i) {
    const std::int32_t s = rp.own_spec[i];
    if (s < ld.blk_first || s > ld.blk_last) continue;
    own.push_back({s - ld.blk_first, rp.own_ntc[i],
                   std::span<const float>(rp.own_tcw[i], static_cast<std::size_t>(max_tcb) + 1),
                   nullptr, {}});
  }
  std::sort(own.begin(), own.end(),
            [](const OwnChannels& a, const OwnChannels& b) { return a.t < b.t; });
  return own;
}

// What get_data reads beside the block for them: those of another channel
// count.
std::vector<OwnCounts> counts_read_apart(const std::vector<OwnChannels>& own) {
  std::vector<OwnCounts> apart;
  for (const OwnChannels& o : own)
    if (o.ntc != run_par.ntc) apart.push_back({local_data.blk_first + o.t, o.ntc, {}});
  return apart;
}

// Each of them pointed at its counts as just read.
void point_at_counts(std::vector<OwnChannels>& own, const std::vector<OwnCounts>& apart) {
  for (OwnChannels& o : own) {
    o.words = nullptr;
    for (const OwnCounts& a : apart)
      if (a.spectrum == local_data.blk_first + o.t) o.words = a.words.data();
  }
}

// The spike search of spectra begin .. end - 1 of the block, each with
// its own widths where it has them. One of its own channel count is
// searched over its own channels, from the range's first channel to as
// many channels before its last as the range ends before the detectors'
// last (a range counted back from the end counts back from its own).
void block_spikes(const std::int32_t* words, std::int32_t begin, std::int32_t end,
                  std::span<const float> tcw, const SpikeSearch& p, bool vector_form,
                  const std::vector<OwnChannels>& own) {
  const auto& ld = local_data;
  const std::int32_t ntcb = run_par.ntcb;
  const std::span<std::int32_t> ispike(groups.ispike);
  std::int32_t from = begin;
  for (const OwnChannels& o : own) {
    if (o.t < begin || o.t >= end) continue;
    if (o.t > from) spectra_spikes(words, from, o.t, ntcb, tcw, p, vector_form, ld.blk_first, ispike);
    if (o.words == nullptr) {
      spectra_spikes(words, o.t, o.t + 1, ntcb, o.tcw, p, spike_vector_form(o.tcw, p),
                     ld.blk_first, ispike);
    } else {
      SpikeSearch q = p;
      q.c2 = o.ntc + 1 - (ntcb - p.c2);
      spectra_spikes(o.words, 0, 1, o.ntc + 1, o.tcw, q, spike_vector_form(o.tcw, q),
                     ld.blk_first + o.t, ispike);
    }
    from = o.t + 1;
  }
  if (from < end) spectra_spikes(words, from, end, ntcb, tcw, p, vector_form, ld.blk_first, ispike);
}

// The counts of spectrum t of the loaded block as reals, channel 0 first
// (or of a spectrum read apart, of its own channels).
std::vector<float> spectrum_reals(const OwnChannels& o) {
  const std::int32_t ntcb = o.words != nullptr ? o.ntc + 1 : run_par.ntcb;
  const std::int32_t* x = o.words != nullptr
                              ? o.words
                              : block_words(local_data) + static_cast<std::size_t>(o.t) * ntcb;
  std::vector<float> v(static_cast<std::size_t>(ntcb));
  for (std::int32_t k = 0; k < ntcb; ++k) v[static_cast<std::size_t>(k)] = static_cast<float>(x[k]);
  return v;
}

// find_spike on the reference run's loaded block, and the block laid out
// for the integration, in one pass: each piece of spectra is searched and
// then laid out while its counts are at hand.
void reference_spikes_and_layout(RatioReference& ref, std::vector<OwnChannels>& own) {
  const auto& rp = run_par;
  const auto& ld = local_data;
  const std::span<const float> tcw(rp.tcw);
  SpikeSearch p;
  const bool search = spike_search_settings(p);
  const bool vector_form = search && spike_vector_form(tcw, p);
  size_reference(tcw, rp.ntc, rp.ntcb, ld.blk_nspec, ref);
  const std::int32_t* words = block_words(ld);
  for_pieces(ld.blk_nspec, piece_spectra, [&](std::int32_t begin, std::int32_t end) {
    if (search) block_spikes(words, begin, end, tcw, p, vector_form, own);
    prepare_reference_groups(words, tcw, begin / 4, (end + 3) / 4, ref);
  });
  // A spectrum with channels of its own: its sum of widths over them.
  for (OwnChannels& o : own) {
    o.ref = spectrum_reals(o);
    ref.sumw[static_cast<std::size_t>(o.t)] =
        spectrum_ratio_sums(o.ref.data(), o.ref.data(), o.tcw.data(), o.ntc).sumw;
  }
}

// find_spike on the loaded block of run r and its integration against the
// reference, spectrum by spectrum: each piece of spectra is searched and
// then integrated while its counts are at hand.
void spikes_and_ratios(std::int32_t r, const RatioReference& ref, std::vector<float>& sumw,
                       const std::vector<OwnChannels>& own) {
  SpikeSearch p;
  if (!spike_search_settings(p)) return;
  const auto& ld = local_data;
  const std::span<const float> tcw(run_par.tcw);
  const bool vector_form = spike_vector_form(tcw, p);
  const std::int32_t* words = block_words(ld);
  for_pieces(ld.blk_nspec, piece_spectra, [&](std::int32_t begin, std::int32_t end) {
    block_spikes(words, begin, end, tcw, p, vector_form, own);
    spectra_ratios(ref, words, begin, end, ld.blk_first, sumw, std::span<float>(spec_ratio.ratio[r]),
                   std::span<float>(spec_ratio.ratio_var[r]));
  });
  // A spectrum with channels of its own, integrated over them.
  for (const OwnChannels& o : own) {
    const float fntc = static_cast<float>(o.ntc);
    const std::vector<float> cur = spectrum_reals(o);
    const RatioSums rs = spectrum_ratio_sums(o.ref.data(), cur.data(), o.tcw.data(), o.ntc);
    const std::size_t s = static_cast<std::size_t>(ld.blk_first + o.t);
    sumw[s] = rs.sumw;
    spec_ratio.ratio[r][s] = rs.sumw > 0.0f ? rs.s1 / rs.sumw : 0.0f;
    spec_ratio.ratio_var[r][s] = rs.sumw > 0.0f ? (rs.s2 / rs.sumw) / fntc : 0.0f;
  }
}

// Each thread's own room for a piece of a block's counts and for reading
// them.
struct PieceRoom {
  std::vector<std::int32_t> words;
  std::vector<std::int32_t> scratch;
};
PieceRoom& piece_room() {
  thread_local PieceRoom room;
  return room;
}

// The block of run r read piece by piece by the threads, each piece read
// into the thread's own room and, while it is in the caches, searched for
// spikes (into spikes[t] for spectrum t of the block) and laid out as the
// reference (r = 1) or integrated against it; the words of the dump
// spectrum copied as reals. False when a piece could not be read: the
// block is then read and worked on as a whole.
bool pass_by_pieces(std::int32_t r, RatioReference& ref, std::vector<float>& sumw,
                    std::vector<std::int32_t>& spikes, std::vector<float>& dump) {
  const auto& rp = run_par;
  const auto& ld = local_data;
  const std::span<const float> tcw(rp.tcw);
  SpikeSearch p;
  const bool search = spike_search_settings(p);
  const bool vector_form = search && spike_vector_form(tcw, p);
  const std::int32_t ntcb = rp.ntcb;
  const std::int32_t nspec = ld.blk_nspec;
  const std::int32_t dump_t = dump_spectrum - 1;
  if (r == 1) size_reference(tcw, rp.ntc, ntcb, nspec, ref);
  spikes.assign(static_cast<std::size_t>(nspec), 0);
  const std::vector<std::int32_t> cuts = getdat_piece_cuts(read_piece_spectra);
  std::vector<char> failed(cuts.size() - 1, 0);
  for_pieces(static_cast<std::int32_t>(cuts.size()) - 1, 1, [&](std::int32_t i, std::int32_t) {
    const std::int32_t begin = cuts[static_cast<std::size_t>(i)], end = cuts[static_cast<std::size_t>(i) + 1];
    PieceRoom& room = piece_room();
    const std::size_t n = static_cast<std::size_t>(end - begin) * static_cast<std::size_t>(ntcb);
    if (room.words.size() < n) room.words.resize(n);
    std::int32_t* words = room.words.data();
    if (!getdat_piece(begin, end, words, room.scratch)) {
      failed[static_cast<std::size_t>(i)] = 1;
      return;
    }
    if (search)
      spectra_spikes(words, 0, end - begin, ntcb, tcw, p, vector_form, begin, std::span<std::int32_t>(spikes));
    if (r == 1) {
      prepare_reference_piece(words, tcw, begin / 4, (end + 3) / 4, ref);
    } else {
      piece_ratios(ref, words, begin, end, ld.blk_first, sumw, std::span<float>(spec_ratio.ratio[r]),
                   std::span<float>(spec_ratio.ratio_var[r]));
    }
    if (begin <= dump_t && dump_t < end) {
      const std::int32_t* x = words + static_cast<std::size_t>(dump_t - begin) * ntcb;
      for (std::int32_t k = 0; k < ntcb; ++k) dump[static_cast<std::size_t>(k)] = static_cast<float>(x[k]);
    }
  });
  return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

// The spikes found by a pass in pieces, added to the job's.
void add_spikes(const std::vector<std::int32_t>& spikes) {
  const auto& ld = local_data;
  for (std::size_t t = 0; t < spikes.size(); ++t)
    groups.ispike[static_cast<std::size_t>(ld.blk_first) + t] += spikes[t];
}

// Run r of the block (1: the reference run): read, searched for spikes,
// and laid out as the reference or integrated against it. Read in pieces
// by the threads that work on them where the file allows; otherwise, or
// when a piece cannot be read (the reading as a whole then reports why),
// read as a whole into the block and worked on there.
void read_and_work(std::int32_t r, const std::string& name, std::int32_t& period,
                   std::int32_t& frames, RatioReference& ref, std::vector<OwnChannels>& own,
                   std::vector<float>& sumw, std::vector<float>& dump, std::int32_t dump_first) {
  const auto& rp = run_par;
  enter_phase("read");
  SpikeSearch p;
  // Monitors with channels of their own are worked on beside the block, and
  // a later run is integrated only with a spike search set. Under a limit
  // on the address space the block is read whole: the threads' own buffers
  // would be taken in an order that depends on the timing.
  const bool pieces = own.empty() && (r == 1 || spike_search_settings(p)) && !address_space_limited();
  std::vector<OwnCounts> apart = counts_read_apart(own);
  RunBlock rb = open_block(name, period, pieces);
  bool done = false;
  std::vector<std::int32_t> spikes;
  if (rb.by_pieces) {
    enter_phase("kernels");
    done = pass_by_pieces(r, ref, sumw, spikes, dump);
    enter_phase("read");
  }
  if (!done) read_block(rb);
  finish_block(rb, frames, apart);
  point_at_counts(own, apart);
  enter_phase("kernels");
  if (done) {
    add_spikes(spikes);
    return;
  }
  if (r == 1) {
    reference_spikes_and_layout(ref, own);
  } else {
    spikes_and_ratios(r, ref, sumw, own);
  }
  copy_dump_words(dump, dump_first, rp.ntcb);
}

// The records of each spectrum and its sum of widths for the block, which
// are the same for every run of the block (the sums of widths are the
// reference run's): laid out once.
std::string sumw_records(const RatioReference& ref) {
  const auto& ld = local_data;
  return laid_out_records(nullptr, ld.blk_nspec, [&](std::int32_t t, Values& v) {
    v.push_back(vi(ld.blk_first + t));
    v.push_back(vr(ref.sumw[static_cast<std::size_t>(t)]));
  });
}

// The records of the ratio files of runs 2 .. nrun, each run's ratios
// normalised by its monitor's, laid out by all threads at once: the records
// of every run in pieces of spectra, each piece on its own.
std::vector<std::string> ratio_file_records(std::int32_t nrun) {
  constexpr std::int32_t piece = 512;
  const std::int32_t nspec = run_par.nspec;
  const std::int32_t per_run = (nspec + piece - 1) / piece;
  const std::int32_t runs = std::max(nrun - 1, 0);
  std::vector<std::string> parts(static_cast<std::size_t>(runs) * per_run);
  // Taken once per run, before any is changed: the monitor's own ratio
  // becomes 1, the others use this value.
  std::vector<float> mon(static_cast<std::size_t>(runs));
  for (std::int32_t r = 2; r <= nrun; ++r)
    mon[static_cast<std::size_t>(r - 2)] = spec_ratio.ratio[r][monitor.mon_spec];
  const Template& t = tmpl("(1x,i5,2(1x,e13.6))");
  // Under a limit on the address space one piece at a time in this thread,
  // so that the memory they take is taken in the same order every time.
  const std::int32_t step = address_space_limited() ? std::max(runs * per_run, 1) : 1;
  for_pieces(runs * per_run, step, [&](std::int32_t begin, std::int32_t end) {
    Values v;
    for (std::int32_t k = begin; k < end; ++k) {
      const std::int32_t r = 2 + k / per_run;
      const std::int32_t first = (k % per_run) * piece + 1;
      const std::int32_t last = std::min(first + piece - 1, nspec);
      float* ratio = spec_ratio.ratio[r].data();
      float* ratio_var = spec_ratio.ratio_var[r].data();
      const float m = mon[static_cast<std::size_t>(r - 2)];
      std::string& out = parts[static_cast<std::size_t>(k)];
      for (std::int32_t s = first; s <= last; ++s) {
        if (m > 0.0f) {
          ratio[s] = ratio[s] / m;
          ratio_var[s] = ratio_var[s] / m / m;
        }
        const float e = ratio_var[s] > 0.0f ? std::sqrt(ratio_var[s]) : 0.0f;
        v.clear();
        v.push_back(vi(s));
        v.push_back(vr(ratio[s]));
        v.push_back(vr(e));
        append_records(t, v, out);
        out += '\n';
      }
    }
  });
  std::vector<std::string> records(static_cast<std::size_t>(runs));
  for (std::int32_t r = 0; r < runs; ++r) {
    std::string& all = records[static_cast<std::size_t>(r)];
    std::size_t size = 0;
    for (std::int32_t k = 0; k < per_run; ++k) size += parts[static_cast<std::size_t>(r * per_run + k)].size();
    all.reserve(size);
    for (std::int32_t k = 0; k < per_run; ++k) all += parts[static_cast<std::size_t>(r * per_run + k)];
  }
  return records;
}

// The ratio file of run r, its records laid out.
void write_ratio_file(const std::string& run_name, const std::string& rows) {
  const std::string name = fmt_to_text("(a,'.rat')", {va(run_stem(run_name))}, 256);
  OutFile out;
  open_out(out, trimmed(name));
  write_fmt(out, "(a,a)", {va("#"), va(name)});
  for (int i = 0; i < 3; ++i) write_free(out, {va("#")});
  write_lines(out, rows);
  close_out(out);
}

}  // namespace

void get_ratio(std::int32_t nrun, std::span<const std::string> run_name,
               std::span<std::int32_t> period) {
  check_setup(nrun, run_name, period);
  const auto& rp = run_par;
  auto& ld = local_data;

  // Blocks that fit the buffer.
  const BlockPlan plan = block_plan(rp.nspec, rp.ntcb_ref);
  const std::int32_t spb = plan.spb;
  const std::int32_t nblk = plan.nblk;

  // The block plan, announced.
  write_free(std_out(), {va(" No. of blocks of spectra = "), vi(nblk)});
  write_free(std_out(), {va(" No. of spectra per block = "), vi(spb)});
  empty_line(std_out());

  // The reference run's counts as reals (ref_counts), laid out once per block
  // for the integration of every further run against them. A further run's
  // counts are integrated as loaded, each converted to real where it is
  // used. Of both copies as reals the words that the dump shows (the block's
  // 100th spectrum) are also kept word for word, zero-filled at first, as
  // buffers of the whole block that are not cleared between blocks would
  // show them.
  RatioReference ref_counts;
  const std::int32_t dump_first = (dump_spectrum - 1) * rp.ntcb + 1;
  std::vector<float> ref_dump(static_cast<std::size_t>(rp.ntcb), 0.0f);
  std::vector<float> cur_dump(static_cast<std::size_t>(rp.ntcb), 0.0f);
  std::vector<float> sumw(static_cast<std::size_t>(dims.spectra) + 1, 0.0f);
  std::int32_t frames = 0;

  // Block by block.
  ld.blk_first = 1;
  for (std::int32_t b = 1; b <= nblk; ++b) {
    OutFile dump;
    open_out(dump, "get_ratio_new.dat");
    ld.blk_last = std::min(ld.blk_first + spb - 1, rp.nspec);
    write_free(std_out(), {va("Spectra being read: "), vi(ld.blk_first), vi(ld.blk_last)});
    empty_line(std_out());
    empty_line(std_out());
    ld.blk_nspec = ld.blk_last - ld.blk_first + 1;
    ld.blk_nwords = ld.blk_nspec * rp.ntcb;

    // The reference run.
    show_progress(b, nblk, 1, nrun, run_name[0]);
    std::vector<OwnChannels> own = own_channels_of_block();
    read_and_work(1, run_name[0], period[0], frames, ref_counts, own, sumw, ref_dump, dump_first);
    enter_phase("listings");
    const std::string records = nrun >= 2 ? sumw_records(ref_counts) : std::string();

    // Every further run against it.
    for (std::int32_t r = 2; r <= nrun; ++r) {
      const std::string& name = run_name[static_cast<std::size_t>(r - 1)];
      show_progress(b, nblk, r, nrun, name);
      read_and_work(r, name, period[static_cast<std::size_t>(r - 1)], frames, ref_counts, own,
                    sumw, cur_dump, dump_first);
      enter_phase("listings");
      write_lines(std_out(), records);
    }

    // The words of the block's dump spectrum.
    for (std::int32_t j = dump_first; j <= dump_spectrum * rp.ntcb; ++j) {
      write_fmt(dump, "(1x,i8,2(1x,f12.3))",
                {vi(j), vr(cur_dump[static_cast<std::size_t>(j - dump_first)]),
                 vr(ref_dump[static_cast<std::size_t>(j - dump_first)])});
    }
    close_out(dump);
    ld.blk_first = ld.blk_last + 1;
  }

  // Monitor normalisation and one ratio file per run after the first.
  enter_phase("ratio files");
  const std::vector<std::string> records = ratio_file_records(nrun);
  for (std::int32_t r = 2; r <= nrun; ++r) {
    write_ratio_file(run_name[static_cast<std::size_t>(r - 1)],
                     records[static_cast<std::size_t>(r - 2)]);
  }
}
