// Numeric inner loops of the screening stages, pure functions over arrays:
// the spike search (spike_search.cpp), the ratio integration
// (ratio_integration.cpp) and the group statistics (group_stats.cpp).
//
// Arrays are laid out as the shared records hold them: element 0 unused,
// block words and channel widths from element 1. Every sum is taken in
// float, spectrum by spectrum, in channel (or spectrum) order; results must
// stay bit-identical when these loops are made faster.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

// ---- vector width -----------------------------------------------------------

// Where the processor has 256-bit vectors the spike search and the ratio
// integration use them (on by default); the results are the same bits
// either way, which tests check by switching them off.
bool wide_vectors_available();
void use_wide_vectors(bool on);  // on takes effect only where available
bool wide_vectors_in_use();

// ---- spike test -----------------------------------------------------------

// Settings of one spike search: channels c1 .. c2 - 2 take part.
struct SpikeSearch {
  std::int32_t c1 = 2;
  std::int32_t c2 = 0;
  float limit_sq = 0.0f;  // square of the threshold
  std::int32_t fix = 0;   // 1: the jump back out of a spike opens no new pair
};

// Number of spikes in one spectrum; `x` points at its channel 0 and `tcw`
// at element 0 of the width table (tcw[k] is the width of channel k).
// Reads channels c1 .. c2 - 2 only, and none when c1 + 1 > c2 - 2.
std::int32_t spectrum_spikes(const std::int32_t* x, const float* tcw, const SpikeSearch& p);

// The spikes of `nspec` consecutive spectra of a block (`counts` holds the
// block words from element 1, `ntcb` per spectrum), added to
// ispike[first + t] for t = 0 .. nspec - 1.
void block_spikes(std::span<const std::int32_t> counts, std::int32_t nspec, std::int32_t ntcb,
                  std::span<const float> tcw, const SpikeSearch& p, std::int32_t first,
                  std::span<std::int32_t> ispike);

// The same for the spectra t = t_begin .. t_end - 1 of a block whose words
// start at `words` (channel 0 of spectrum t at words[t * ntcb]), adding to
// ispike[first + t]; `vector_form` as spike_vector_form gives it for the
// block. Spectra of one call never share a count with those of another, so
// calls over parts of a block may run at the same time.
bool spike_vector_form(std::span<const float> tcw, const SpikeSearch& p);
void spectra_spikes(const std::int32_t* words, std::int32_t t_begin, std::int32_t t_end,
                    std::int32_t ntcb, std::span<const float> tcw, const SpikeSearch& p,
                    bool vector_form, std::int32_t first, std::span<std::int32_t> ispike);

// ---- ratio integration ----------------------------------------------------

// Blocks of spectra that fit the block buffer: spb spectra of ntcb_ref words
// each (ntcb_ref >= 1), and the number of blocks that covers nspec spectra.
struct BlockPlan {
  std::int32_t spb = 0;
  std::int32_t nblk = 0;
};
BlockPlan block_plan(std::int32_t nspec, std::int32_t ntcb_ref);

// Width-weighted sums of the channel ratios of one spectrum.
struct RatioSums {
  float sumw = 0.0f;  // sum of the widths of the channels used
  float s1 = 0.0f;    // sum of w * q
  float s2 = 0.0f;    // sum of w * (q + 1)
};

// Channels 1 .. ntc whose reference count is positive; `ref` and `cur` point
// at channel 0 of the spectrum, `tcw` at element 0 of the width table.
RatioSums spectrum_ratio_sums(const float* ref, const float* cur, const float* tcw,
                              std::int32_t ntc);

// Ratio and variance estimate of every spectrum of a block: for spectrum
// s = first + t (t = 0 .. nspec - 1) sets sumw[s], ratio[s] and ratio_var[s]
// (both 0 when no channel was used). `ref` and `cur` hold the block words
// from element 1, `ntcb` per spectrum.
void block_ratios(std::span<const float> ref, std::span<const float> cur,
                  std::span<const float> tcw, std::int32_t ntc, std::int32_t ntcb,
                  std::int32_t first, std::int32_t nspec, std::span<float> sumw,
                  std::span<float> ratio, std::span<float> ratio_var);

// The reference run's block prepared for the integration of every further
// run against it: its counts four spectra side by side (lanes[((g * ntc) +
// k - 1) * 4 + i] is channel k of spectrum 4 g + i of the block, 0 for the
// lanes after the last spectrum), the widths four times over, and each
// spectrum's sum of the widths of its channels with a positive count.
//
// The lanes are taken without being cleared (the layout writes every one of
// them): an 18 MB block is then not written twice, the first time on one
// thread, before the threads lay it out.
template <class T>
struct UnclearedAllocator {
  using value_type = T;
  UnclearedAllocator() = default;
  template <class U>
  UnclearedAllocator(const UnclearedAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  friend bool operator==(const UnclearedAllocator&, const UnclearedAllocator&) { return true; }
};
struct RatioReference {
  std::int32_t ntc = 0;
  std::int32_t ntcb = 0;
  std::int32_t nspec = 0;
  std::vector<float, UnclearedAllocator<float>> lanes;
  std::vector<float> widths;
  std::vector<float> sumw;
  // Per group: 1 where its counts are kept in 16 bits (see
  // ratio_integration.cpp), 0 where as reals.
  std::vector<std::uint8_t> narrow;
  bool lanes16_off = false;  // every group as reals (to compare the two forms)
};
// `ref` holds the block words from element 1, `ntcb` per spectrum: as reals,
// or as the counts loaded (each converted to real).
void prepare_reference(std::span<const float> ref, std::span<const float> tcw, std::int32_t ntc,
                       std::int32_t ntcb, std::int32_t nspec, RatioReference& out);
void prepare_reference(std::span<const std::int32_t> ref, std::span<const float> tcw,
                       std::int32_t ntc, std::int32_t ntcb, std::int32_t nspec,
                       RatioReference& out);
// The same in parts: size_reference sets the sizes and the widths, then
// prepare_reference_groups lays out the groups g_begin .. g_end - 1 (the
// spectra 4 g .. 4 g + 3) of the counts whose channel 0 of spectrum 0 is at
// `words`; calls over different groups may run at the same time.
void size_reference(std::span<const float> tcw, std::int32_t ntc, std::int32_t ntcb,
                    std::int32_t nspec, RatioReference& out);
void prepare_reference_groups(const std::int32_t* words, std::span<const float> tcw,
                              std::int32_t g_begin, std::int32_t g_end, RatioReference& out);
// The same for a piece of the block held on its own: `words` is channel 0
// of spectrum 4 g_begin.
void prepare_reference_piece(const std::int32_t* words, std::span<const float> tcw,
                             std::int32_t g_begin, std::int32_t g_end, RatioReference& out);
// As block_ratios above, for the run's counts as loaded (block words from
// element 1) against a prepared reference block.
void block_ratios(const RatioReference& ref, std::span<const std::int32_t> cur,
                  std::int32_t first, std::span<float> sumw, std::span<float> ratio,
                  std::span<float> ratio_var);
// The same for the spectra t_begin .. t_end - 1 of the block (t_begin a
// multiple of 4), whose words start at `words` (channel 0 of spectrum 0).
void spectra_ratios(const RatioReference& ref, const std::int32_t* words, std::int32_t t_begin,
                    std::int32_t t_end, std::int32_t first, std::span<float> sumw,
                    std::span<float> ratio, std::span<float> ratio_var);
// The same for a piece of the block held on its own: `words` is channel 0
// of spectrum t_begin.
void piece_ratios(const RatioReference& ref, const std::int32_t* words, std::int32_t t_begin,
                  std::int32_t t_end, std::int32_t first, std::span<float> sumw,
                  std::span<float> ratio, std::span<float> ratio_var);

// ---- group statistics -----------------------------------------------------

// Limits of one group, kept from pass to pass.
struct GroupBand {
  float rat_lo = 1.0e-5f;
  float rat_hi = 100.0f;
  float prev_mean = 0.0f;
  float err_lo = 0.0f;
  float err_hi = 0.0f;
};

// Sums over the spectra of one group accepted in the current pass.
struct GroupSums {
  std::int32_t n = 0;
  float sum = 0.0f;
  float sumsq = 0.0f;
  float err_min = 0.0f;  // 0: none yet
  float err_max = 0.0f;
};

// One screening pass over spectra 1 .. nspec in order: a spectrum with mark 0
// in a group 1 .. band.size() - 1 is marked (-1, +1, and from pass 2 on -2,
// +2) or accepted into sums[group]. `sums` must be cleared by the caller.
// Returns the number of spectra accepted.
std::int32_t screen_pass(std::span<const float> ratio, std::span<const float> err,
                         std::span<const std::int32_t> igrp, std::span<std::int32_t> ibad,
                         std::int32_t nspec, std::int32_t npass,
                         std::span<const GroupBand> band, std::span<GroupSums> sums);

// Mean and deviation of a group after a pass, and its limits for the next
// pass. Returns true when the ratio band was moved (another pass is wanted).
// For a group with no accepted spectrum nothing changes and mean = sd = 0.
bool update_band(const GroupSums& sums, std::int32_t npass, float ratio_limit_1,
                 float ratio_limit_2, GroupBand& band, float& mean, float& sd);

// ---- group compaction -----------------------------------------------------

// Remove from a group's member list (member[1 .. n]) every member that is
// marked bad or has a spike, keeping the order of the others; a group is
// never emptied: its last remaining member stays, whatever it is. Places
// after the new end keep their old values. Members outside ibad's table are
// kept.
void compact_group(std::span<std::int32_t> member, std::int32_t& n,
                   std::span<const std::int32_t> ibad, std::span<const std::int32_t> ispike);
