// The RAW data-file library: one RAW file open at a time, its named items and
// the counts of ranges of spectra. It reports its own errors on standard
// output and hands error codes back; it never stops the program.
//
// Names are fixed-length texts (callers pass their 256-character buffers);
// trailing blanks are not significant.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The error codes that the open layer and the item operations hand back.
// The numbers are part of the library's interface (callers print them), so
// they never change.
namespace raw_error {
constexpr std::int32_t ok = 0;                   // success
constexpr std::int32_t not_open = 1;             // the file cannot be opened, or is not the open one
constexpr std::int32_t runid_00000 = 2;          // run identifier "00000" (getdat, getparc still deliver)
constexpr std::int32_t no_such_item = 3;         // no item of that code
constexpr std::int32_t not_delivered = 4;        // item or spectra refused, outside the file, or unreadable
constexpr std::int32_t not_expandable = 5;       // a compressed spectrum cannot be expanded
constexpr std::int32_t unknown_compression = 6;  // counts compressed other than plain or byte-relative
}  // namespace raw_error

// What the library keeps of the open file.
struct CrptSpecials {
  std::string open_name;          // blank-padded; all blank when no file is open
  std::int32_t ver1 = 0;          // format version (word 21)
  std::int32_t sect_addr[10] = {};  // words 22..30 in elements 1..9
  std::int32_t data_form = 0;     // word 31
  std::int32_t sect_ver[9] = {};  // VER2..VER9 in elements 1..8
  std::int32_t raw_ndet = 0, raw_nmon = 0, raw_nuse = 0;
  std::int32_t raw_nsep = 0;
  std::int32_t raw_ntrg = 0, raw_nper = 0, raw_nsp1 = 0, raw_ntc1 = 0;
  std::int32_t raw_ulen = 0;
  std::int32_t dhdr[33] = {};     // data header words 1..32
  bool nexus = false;             // the open file is a NeXus (HDF5) run, read by the NeXus reader
};
extern CrptSpecials crpt_specials;
// Forget the open file and the section reader's state (tests start clean).
void reset_rawfile();

// Open layer. A run file that begins with the HDF5 signature is opened as a
// NeXus run: its items and counts come from the NeXus reader, in the same
// layout, and one that cannot serve as a run throws FatalError naming the
// file, the HDF5 path and what was expected.
void open_data_file(std::string_view name, std::int32_t& ntc1, std::int32_t& ndet,
                    std::int32_t& nuse, std::int32_t& errcode);
void close_data_file();
void open_file(std::string_view name, std::int32_t& exists);
std::int32_t truelen(std::string_view text);
// True when the open file is a NeXus run, which gives its time-channel
// boundaries in microseconds (getparr "TCB1") and its azimuthal angles
// (getparr "PHI"), and may give monitors channels of their own (getpari
// "TCBS": their spectra; getparr "TCBS": their boundaries, NTC1 + 1 each).
bool open_file_is_nexus();
// The NeXus run file that the HDF5 library is reading right now, or nullptr;
// safe in a signal handler.
const char* run_file_in_hdf5_library();
// The present call into the HDF5 library for a NeXus run, a number
// different for every call, or 0 when none runs.
std::uint64_t hdf5_library_call();
// Time-channel boundaries (microseconds) for NeXus runs recorded as events:
// those the user gave (--tof-bins), which replace a file's own, and the
// reference run's, for event runs without boundaries of their own; empty:
// none.
void set_event_tof_bins(const std::vector<float>& boundaries);
// The incident flight path (metres) of the --l1 option for NeXus runs,
// replacing any a file gives; a negative value: none.
void set_nexus_l1(double metres);
void set_reference_boundaries(const std::vector<float>& boundaries);
bool dae_access(std::string_view text);
bool crpt_access(std::string_view text);

// Item operations. `length_in` is the room in `values`: nothing is ever
// written past it.
void getpari(std::string_view name, std::string_view item, std::int32_t* values,
             std::int32_t length_in, std::int32_t& length_out, std::int32_t& errcode);
void getparr(std::string_view name, std::string_view item, float* values,
             std::int32_t length_in, std::int32_t& length_out, std::int32_t& errcode);
// Each element of `values` is filled blank-padded or cut to its own size().
void getparc(std::string_view name, std::string_view item, std::string* values,
             std::int32_t length_in, std::int32_t& length_out, std::int32_t& errcode);
// Counts of `nspec` spectra from file spectrum `first` (0-based), NTC1 + 1
// words each; `room` is the size of `counts`.
void getdat(std::string_view name, std::int32_t first, std::int32_t nspec,
            std::int32_t* counts, std::int32_t room, std::int32_t& errcode);
// getdat with the same reports and error codes, without copying where it
// can: `view` is where the counts of the range lie, NTC1 + 1 native integers
// per spectrum. Counts stored plainly in a file held in memory or mapped
// are handed over where they lie; others are copied or expanded into
// `counts` (compressed spectra spread over the threads), and `view` is
// `counts`. The view is valid until the next file is opened. After a failed
// expansion (raw_error::not_expandable) the spectra after the failing one
// may be filled too.
void getdat_view(std::string_view name, std::int32_t first, std::int32_t nspec,
                 std::int32_t* counts, std::int32_t room, const std::int32_t*& view,
                 std::int32_t& errcode);
// getdat piece by piece, on any thread: getdat_pieces says whether the
// counts of `nspec` spectra from file spectrum `first` (0-based) can be read
// in pieces (plain or byte-relative compressed RAW counts, NeXus rows
// stored plainly), with errcode ok or raw_error::runid_00000 as getdat
// would give it; false, reporting nothing, when getdat is to read them
// (which reports what it reports). Then getdat_piece reads spectra begin ..
// end - 1 of that range (from 0) into `counts`, NTC1 + 1 words each, as
// getdat lays them out, `scratch` its own working room; it reports
// nothing and gives false when they cannot be read as getdat reads them
// (getdat then reads the range to report why). The range stays until the
// next getdat_pieces or the next file opened.
bool getdat_pieces(std::string_view name, std::int32_t first, std::int32_t nspec,
                   std::int32_t room, std::int32_t& errcode);
bool getdat_piece(std::int32_t begin, std::int32_t end, std::int32_t* counts,
                  std::vector<std::int32_t>& scratch);
// Where that range is best cut into pieces of about `piece` spectra (a
// multiple of 4): 0, the cuts in order (each a multiple of 4), and nspec.
// Every `piece` spectra, except over NeXus rows in deflated chunks, which
// are cut where their chunks begin (rounded up to a multiple of 4), so that
// each chunk is decompressed once.
std::vector<std::int32_t> getdat_piece_cuts(std::int32_t piece);
// The counts of file spectrum `first` of a NeXus run when it is a monitor
// binned unlike the detectors with a channel count of its own (item NTCS):
// its NTCS + 1 words, channel 0 zero, into `counts` of `room` words, their
// number in `words`. raw_error::not_delivered for any other spectrum or
// file, or when they do not fit.
void getdat_own(std::string_view name, std::int32_t first, std::int32_t* counts,
                std::int32_t room, std::int32_t& words, std::int32_t& errcode);
