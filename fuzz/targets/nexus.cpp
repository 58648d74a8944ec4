// The NeXus reader on arbitrary file contents, through the run-file
// operations the stages call: the open (which reads the whole spectrum table
// and refuses what it cannot use), every item the stages ask for, and the
// counts over ranges in and out of the run. A refusal (FatalError) is an
// orderly end; anything else that escapes, and any fault of memory, is a
// finding.
//
// Input: the file itself. Inputs that do not begin with the HDF5 signature
// are given one, so that the mutations work on the reader and not on the
// choice of reader.
#include <string>
#include <vector>

#include "common.h"
#include "rawfile/rawfile.h"
#include "text/text.h"

namespace {

constexpr std::int32_t room = 1 << 20;
std::vector<std::int32_t> ints(room);
std::vector<float> reals(room);

const char* const int_items[] = {"NSP1", "NTC1", "NPER", "NDET", "NMON", "NUSE", "SPEC", "UDET",
                                 "CRAT", "MODN", "MDET", "RPB",  "RUN",  "TCBS", "XXXX"};
const char* const real_items[] = {"LEN2", "TTHE", "PHI", "DELT", "TCB1", "TCBS", "RVPB", "XXXX"};
const char* const text_items[] = {"HDR", "TITL", "USER", "NAME", "XYZ"};

void read_all(const std::string& name) {
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = 0;
  open_data_file(name, ntc1, ndet, nuse, err);
  if (err != raw_error::ok) return;
  std::int32_t got = 0;
  for (const char* item : int_items) getpari(name, item, ints.data(), room, got, err);
  for (const char* item : real_items) getparr(name, item, reals.data(), room, got, err);
  std::vector<std::string> texts(8, std::string(256, ' '));
  for (const char* item : text_items) getparc(name, item, texts.data(), 8, got, err);
  const CrptSpecials& c = crpt_specials;
  const std::int64_t last = (static_cast<std::int64_t>(c.raw_nsp1) + 1) * c.raw_nper - 1;
  const std::int64_t nval = static_cast<std::int64_t>(c.raw_ntc1) + 1;
  const std::int64_t fit = nval > 0 ? room / nval : 0;
  for (std::int64_t first : {std::int64_t{0}, std::int64_t{1}, last / 2, last, last + 1}) {
    const std::int64_t n = std::min<std::int64_t>(fit, last - first + 1);
    if (first < 0 || first > INT32_MAX || n < 0) continue;
    getdat(name, static_cast<std::int32_t>(first), static_cast<std::int32_t>(n), ints.data(), room,
           err);
  }
  close_data_file();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::start();
  static const std::string signature("\x89HDF\r\n\x1a\n", 8);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.compare(0, 8, signature) != 0) bytes = signature + bytes;
  fuzz::put_file("run.nxs", bytes);
  reset_rawfile();
  fuzz::run_stage([&] { read_all(fixed_text("run.nxs")); });
  reset_rawfile();
  return 0;
}
