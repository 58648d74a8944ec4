// getdat: the counts of a range of spectra of the open RAW file, plain or
// byte-relative compressed.
#include <algorithm>
#include <string>

#include "rawfile/io_internal.h"
#include "rawfile/kernels.h"
#include "rawfile/reports.h"

namespace {

constexpr std::string_view routine = "GETDAT";
constexpr std::int64_t work_words = 33000;  // one compressed block at most
std::int32_t work[work_words];

}  // namespace

void getdat(std::string_view name, std::int32_t first, std::int32_t nspec, std::int32_t* counts,
            std::int32_t room, std::int32_t& errcode) {
  errcode = 0;
  if (runid_00000(name)) errcode = 2;
  if (!is_open_file(name)) {
    ferror_add(routine, access_message(name), " ");
    errcode = 1;
    return;
  }
  const CrptSpecials& c = crpt_specials;
  const std::int64_t last = (static_cast<std::int64_t>(c.raw_nsp1) + 1) * c.raw_nper - 1;
  const std::int64_t first_s = first, nspec_s = nspec;
  if (first_s < 0 || first_s > last || first_s + nspec_s - 1 > last || nspec_s < 0) {
    errcode = 4;
    return;
  }
  const std::int64_t nval = static_cast<std::int64_t>(c.raw_ntc1) + 1;  // words per spectrum
  auto read_failed = [&]() {
    ferror_add(routine, read_error_message(name), " ");
    errcode = 4;
  };
  // Never more than the room the caller gave.
  if (nval < 0 || nspec_s * nval > room) return read_failed();
  if (nspec_s == 0) return;

  const std::int64_t data = data_addr();
  const std::int32_t ver8 = c.sect_ver[7];
  if (ver8 <= 1 || c.dhdr[1] == 0 || crpt_access(name)) {
    const std::int64_t table = ver8 <= 1 ? 1 : c.dhdr[3];
    if (!read_ints(data + table + first_s * nval, nspec_s * nval, counts)) return read_failed();
    return;
  }
  if (c.dhdr[1] != 1) {
    errcode = 6;
    return;
  }
  for (std::int64_t s = first_s; s < first_s + nspec_s; ++s) {
    std::int32_t desc[2];
    if (!read_ints(data + c.dhdr[3] + 2 * s, 2, desc)) return read_failed();
    const std::int32_t nin = std::max(desc[0], 0);
    if (nin > work_words) {
      std::string m = "Compressed block of " + std::to_string(desc[0]) + " words of spectrum " +
                      std::to_string(s) + " is longer than the work buffer of " +
                      std::to_string(work_words) + " words in file ";
      m += trimmed(name);
      ferror_add(routine, message_field(m), " ");
      errcode = 5;
      return;
    }
    if (!read_raw(data + desc[1], nin, work)) return read_failed();
    std::int32_t status = 0;
    byte_rel_expn(work, nin, 1, counts + (s - first_s) * nval, static_cast<std::int32_t>(nval), status);
    if (status % 2 == 0) {
      errcode = 5;
      return;
    }
  }
}
