// The RAW library on arbitrary file contents: open, every item code of the
// three item tables, getdat over ranges in and out of the file, and the
// byte-relative expansion on its own.
//
// Input: one byte of settings, then the file.
//   bit 0    read the file on demand through the stream (G_MAX_BUFFER_SIZE=0)
//   bits 1-3 stream buffer size 2^(bits) bytes (1 to 128)
//   bit 4    name the file "CURRENT.RUN" (counts read as uncompressed)
//   bit 5    ask for items with room for one value only
//   bit 6    a name whose characters 4 to 8 are "00000" (the run identifier
//            that the item operations refuse or flag)
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "rawfile/kernels.h"
#include "rawfile/rawfile.h"
#include "records/limits.h"
#include "text/text.h"

namespace {

constexpr std::int32_t room = 1 << 20;  // words of the item and count buffers
std::vector<std::int32_t> ints(room);
std::vector<float> reals(room);

const char* const int_items[] = {
    "VER1", "SFMT", "SRUN", "VER2", "RUN",  "RUN ", "RPB",  "IRPB", "SINS", "VER3", "IVPB",
    "NDET", "NMON", "NEFF", "NUSE", "MDET", "MONP", "SPEC", "CODE", "TIMR", "SSEN", "VER4",
    "SPB",  "NSEP", "SE00", "SE01", "SE02", "SE99", "SE  ", "SE 1", "SEx1", "SDAE", "VER5",
    "DAEP", "CRAT", "MODN", "MPOS", "UDET", "STCB", "VER6", "NTRG", "NFPP", "NPER", "PMAP",
    "NSP1", "NTC1", "TCM1", "PRE1", "TCB1", "DHDR", "ULEN", "VER7", "VER8", "VER9", "NTLL",
    "FORM", "NTNL", "RUNX", "ndet"};
const char* const real_items[] = {"LEN2", "OMEG", "DELT", "TTHE", "PHI",  "PHI ", "EF01",
                                  "EF02", "EF03", "EF04", "EF05", "EF06", "RVPB", "UT01",
                                  "UT02", "UT12", "UT99", "UT  ", "UTx1", "TCP1", "TCB1",
                                  "DAT1", "RRPB", "XXXX"};
const char* const text_items[] = {"HDR", "HDR ", "TITL", "USER", "NAME", "NOTE", "XYZ"};

void all_items(const std::string& name, std::int32_t in_room) {
  std::int32_t got = 0;
  std::int32_t err = raw_error::ok;
  for (const char* item : int_items) getpari(name, item, ints.data(), in_room, got, err);
  for (const char* item : real_items) getparr(name, item, reals.data(), in_room, got, err);
  std::vector<std::string> texts(8, std::string(256, ' '));
  texts[3].assign(10, ' ');  // a short element: cut to its own size
  for (const char* item : text_items) {
    const std::int32_t n = in_room < 8 ? in_room : 8;
    getparc(name, item, texts.data(), n, got, err);
  }
}

// Ranges of spectra in, at the edges of and outside the file, at most the
// spectra one block of the program holds.
void count_ranges(const std::string& name) {
  const CrptSpecials& c = crpt_specials;
  const std::int64_t last = (static_cast<std::int64_t>(c.raw_nsp1) + 1) * c.raw_nper - 1;
  const std::int64_t nval = static_cast<std::int64_t>(c.raw_ntc1) + 1;
  std::int64_t fit = nval > 0 ? room / nval : 0;
  if (fit > max_spec) fit = max_spec;
  struct Range {
    std::int64_t first, n;
  };
  const Range ranges[] = {{0, 1},        {0, last + 1}, {0, fit},     {last, 1},  {last, 2},
                          {last / 2, 3}, {-1, 1},       {last + 1, 1}, {0, 0},    {1, -1}};
  for (const Range& r : ranges) {
    if (r.first < INT32_MIN || r.first > INT32_MAX || r.n < INT32_MIN || r.n > INT32_MAX) continue;
    if (r.n > fit) continue;
    std::int32_t err = raw_error::ok;
    getdat(name, static_cast<std::int32_t>(r.first), static_cast<std::int32_t>(r.n), ints.data(),
           room, err);
  }
}

// The expansion alone, the whole input as one block.
void expand_alone(const std::uint8_t* data, std::size_t size, std::uint8_t flags) {
  const std::size_t nin = size / 4;
  if (nin > 33000) return;
  std::vector<std::int32_t> in(nin);
  for (std::size_t k = 0; k < nin; ++k) {
    in[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(data[4 * k]) |
                                      static_cast<std::uint32_t>(data[4 * k + 1]) << 8 |
                                      static_cast<std::uint32_t>(data[4 * k + 2]) << 16 |
                                      static_cast<std::uint32_t>(data[4 * k + 3]) << 24);
  }
  const std::int32_t nout = static_cast<std::int32_t>(nin * 4 + 2);
  std::vector<std::int32_t> out(static_cast<std::size_t>(nout));
  std::int32_t status = 0;
  byte_rel_expn(in.data(), static_cast<std::int32_t>(nin), 1, out.data(), nout, status);
  const std::int32_t first = 1 + flags % 7;
  byte_rel_expn(in.data(), static_cast<std::int32_t>(nin), first, out.data(), nout / 2, status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::start();
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view file = fuzz::as_text(data + 1, size - 1);

  reset_rawfile();  // the environment is read again at the next open
  if (flags & 1) {
    setenv("G_MAX_BUFFER_SIZE", "0", 1);
    setenv("G_FOPEN_BUFFER_SIZE", std::to_string(1 << ((flags >> 1) & 7)).c_str(), 1);
  } else {
    unsetenv("G_MAX_BUFFER_SIZE");
    unsetenv("G_FOPEN_BUFFER_SIZE");
  }
  const std::string path = (flags & 16) ? "CURRENT.RUN" : (flags & 64) ? "run00000.raw" : "run00123.raw";
  fuzz::put_file(path, file);
  const std::string name = fixed_text(path, 256);
  const std::int32_t in_room = (flags & 32) ? 1 : room;

  fuzz::run_stage([&] {
    std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = raw_error::ok;
    open_data_file(name, ntc1, ndet, nuse, err);
    if (err == raw_error::ok) {
      all_items(name, in_room);
      open_data_file(name, ntc1, ndet, nuse, err);
      if (err == raw_error::ok) count_ranges(name);
    } else {
      // getpari tries to open the file itself; the others refuse it.
      std::int32_t got = 0;
      getpari(name, "NDET", ints.data(), in_room, got, err);
      getparc(name, "HDR", nullptr, 0, got, err);
    }
    close_data_file();
    // Items of a file that is not open, and an open that fails.
    std::int32_t got = 0;
    getparr(name, "LEN2", reals.data(), room, got, err);
    getdat(name, 0, 1, ints.data(), room, err);
    open_data_file(fixed_text("missing.raw", 256), ntc1, ndet, nuse, err);
  });
  expand_alone(data + 1, size - 1, flags);
  return 0;
}
