// Writer of RAW run files (see raw_writer.h).
#include "rawwriter/raw_writer.h"
#include "rawwriter/file_in_place.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// The file as a growing list of 32-bit words (little-endian when written).
using Words = std::vector<std::uint32_t>;

void put_int(Words& w, std::int32_t v) { w.push_back(static_cast<std::uint32_t>(v)); }

void put_real(Words& w, float v) { w.push_back(vaxf_word(v)); }

// `nchars` characters of `s`, blank-padded, 4 characters per word in file order.
void put_text(Words& w, const std::string& s, std::size_t nchars) {
  // Text longer than the field is cut, shorter text is padded with blanks, and the field is then
  // filled up to whole words: 10 characters take 12, that is 3 words. The first character goes
  // into the lowest byte.
  std::string t = s.substr(0, std::min(s.size(), nchars));
  t.resize(nchars, ' ');
  t.resize((nchars + 3) / 4 * 4, ' ');
  for (std::size_t i = 0; i < t.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < 4; ++b)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(t[i + b])) << (8 * b);
    w.push_back(v);
  }
}

// Lets a table be shorter than its count says: the missing entries are written as zero, so the
// sections keep their size.
template <class T>
T at_or_zero(const std::vector<T>& v, std::size_t i) {
  return i < v.size() ? v[i] : T{};
}

void put_ints(Words& w, const std::vector<std::int32_t>& v, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) put_int(w, at_or_zero(v, static_cast<std::size_t>(i)));
}

void put_reals(Words& w, const std::vector<float>& v, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) put_real(w, at_or_zero(v, static_cast<std::size_t>(i)));
}

// A negative nuse means "take the number of tables given". Any other value is written as it
// stands, even if it disagrees with user_tables; nsep_of and ulen_of work the same way.
std::int32_t nuse_of(const RawRun& r) {
  return r.nuse >= 0 ? r.nuse : static_cast<std::int32_t>(r.user_tables.size());
}
std::int32_t nsep_of(const RawRun& r) {
  return r.nsep >= 0 ? r.nsep : static_cast<std::int32_t>(r.se_blocks.size());
}
std::int32_t ulen_of(const RawRun& r) {
  return r.ulen >= 0 ? r.ulen : static_cast<std::int32_t>(r.dat1.size());
}

// One per-detector table of the instrument section: integers or reals.
struct Table {
  bool used = false;
  bool is_int = false;
  // Borrowed pointers into the RawRun, valid only while that run lives; at most one of the two is
  // set.
  const std::vector<std::int32_t>* ints = nullptr;
  const std::vector<float>* reals = nullptr;
};

void section_run(Words& w, const RawRun& r) {
  put_int(w, r.ver2);
  put_int(w, r.run_number);
  put_text(w, r.title, 80);
  put_text(w, r.user, 160);
  // Parameters count from 1, and element 0 is not written. A non-zero integer takes the slot,
  // otherwise the real is written in VAX form.
  for (int i = 1; i <= 32; ++i) {
    if (r.rpb[i] != 0)
      put_int(w, r.rpb[i]);
    else
      put_real(w, r.rrpb[i]);
  }
}

void section_inst(Words& w, const RawRun& r) {
  // Negative counts are written to the file as given but produce empty tables.
  const std::int64_t ndet = std::max(r.ndet, 0);
  const std::int64_t nmon = std::max(r.nmon, 0);
  const std::int32_t nuse = nuse_of(r);
  put_int(w, r.ver3);
  put_text(w, r.inst_name, 8);
  for (int i = 1; i <= 64; ++i) {
    if (r.ivpb[i] != 0)
      put_int(w, r.ivpb[i]);
    else
      put_real(w, r.rvpb[i]);
  }
  put_int(w, r.ndet);
  put_int(w, r.nmon);
  put_int(w, nuse);
  put_ints(w, r.mdet, nmon);
  put_ints(w, r.monp, nmon);
  put_ints(w, r.spec_of_det, ndet);

  // Tables k = 1 .. ktop.
  std::int32_t ktop = std::max(nuse, 0) + 4;
  if (r.ver2 == 1 || r.ver3 == 1) ktop += 1;
  for (int j = 1; j <= 6; ++j)
    if (!r.ef_tables[j].empty()) ktop = std::max(ktop, 5 + j);
  for (std::size_t n = 1; n <= r.user_tables.size(); ++n)
    ktop = std::max(ktop, static_cast<std::int32_t>(n + 4));
  // Slot 0 stays empty so that the index equals the table number k.
  std::vector<Table> t(static_cast<std::size_t>(ktop) + 1);
  auto set_int = [&](std::size_t k, const std::vector<std::int32_t>& v) {
    t[k] = Table{true, true, &v, nullptr};
  };
  auto set_real = [&](std::size_t k, const std::vector<float>& v) {
    t[k] = Table{true, false, nullptr, &v};
  };
  if (r.ver1 == 1 || r.ver3 == 1)
    set_int(1, r.timr);
  else
    set_real(1, r.delt);
  set_real(2, r.len2);
  if (r.ver3 != 1)
    set_int(3, r.code);
  else
    set_real(3, r.omeg);
  set_real(4, r.tthe);
  if (r.ver3 == 1) set_real(5, r.phi);
  // Later assignments replace earlier ones: user table 1 takes slot 5 from phi, and ef_tables[1]
  // takes slot 6 from user table 2. Changing the order changes the file.
  for (std::size_t n = 1; n <= r.user_tables.size(); ++n) set_real(n + 4, r.user_tables[n - 1]);
  for (std::size_t j = 1; j <= 6; ++j)
    if (!r.ef_tables[j].empty()) set_real(5 + j, r.ef_tables[j]);
  static const std::vector<float> none;
  // A slot nobody filled still writes ndet zeros; skipping it would shift all the tables after it.
  for (std::size_t k = 1; k < t.size(); ++k) {
    if (t[k].used && t[k].is_int)
      put_ints(w, *t[k].ints, ndet);
    else
      put_reals(w, t[k].used ? *t[k].reals : none, ndet);
  }
}

void section_se(Words& w, const RawRun& r) {
  const std::int32_t nsep = nsep_of(r);
  // Section version 1 has the smaller parameter block and the shorter equipment blocks, 24 words
  // instead of 32.
  const int nspb = r.ver4 == 1 ? 32 : 64;
  const int nblk = r.ver4 == 1 ? 24 : 32;
  put_int(w, r.ver4);
  for (int i = 1; i <= nspb; ++i) put_int(w, r.spb[i]);
  put_int(w, nsep);
  for (std::int32_t n = 0; n < std::max(nsep, 0); ++n) {
    static const std::vector<std::int32_t> none;
    // When nsep exceeds the blocks supplied, the rest are written as zeros, so the section matches
    // its count.
    const auto& b = static_cast<std::size_t>(n) < r.se_blocks.size()
                        ? r.se_blocks[static_cast<std::size_t>(n)]
                        : none;
    put_ints(w, b, nblk);
  }
}

void section_dae(Words& w, const RawRun& r) {
  const std::int64_t ndet = std::max(r.ndet, 0);
  put_int(w, r.ver5);
  for (int i = 1; i <= 64; ++i) put_int(w, r.daep[i]);
  put_ints(w, r.crat, ndet);
  put_ints(w, r.modn, ndet);
  put_ints(w, r.mpos, ndet);
  if (r.ver5 != 1) {
    put_ints(w, r.timr, ndet);
    put_ints(w, r.udet, ndet);
  }
}

void section_tcb(Words& w, const RawRun& r) {
  put_int(w, r.ver6);
  put_int(w, r.ntrg);
  put_int(w, r.nfpp);
  put_int(w, r.nper);
  for (int i = 1; i <= 256; ++i) put_int(w, r.pmap[i]);
  put_int(w, r.nsp1);
  put_int(w, r.ntc1);
  for (int i = 1; i <= 5; ++i) put_int(w, r.tcm1[i]);
  for (int i = 1; i <= 20; ++i) put_real(w, r.tcp1[i]);
  put_int(w, r.pre1);
  // NTC1 channels have NTC1 + 1 boundaries; an ntc1 of -1 or less writes none.
  put_ints(w, r.tcb, std::max<std::int64_t>(r.ntc1, -1) + 1);
}

void section_user(Words& w, const RawRun& r) {
  const std::int32_t ulen = ulen_of(r);
  put_int(w, r.ver7);
  put_int(w, ulen);
  put_reals(w, r.dat1, std::max(ulen, 0));
}

std::int64_t nspectra(const RawRun& r) {
  // Spectrum 0 is included in each period, so nsp1 10 and nper 2 give 22; an nsp1 of -1 gives
  // none.
  return (static_cast<std::int64_t>(std::max(r.nsp1, -1)) + 1) * std::max(r.nper, 0);
}

std::int32_t count_table_offset(const RawRun& r) {
  // Offset in words from the section start. Without a data header the counts follow the version
  // word. With one they follow version and 32 header words, at 33 or later; a smaller dhdr[3] is
  // raised to 33.
  if (r.ver8 <= 1) return 1;
  return r.dhdr[3] > 0 ? std::max(r.dhdr[3], 33) : 33;
}

void section_data(Words& w, const RawRun& r) {
  // Remembered because the descriptor offsets count from the start of this section, not of the
  // file.
  const std::size_t start = w.size();
  const std::int64_t nspec = nspectra(r);
  const std::int64_t nval = static_cast<std::int64_t>(std::max(r.ntc1, -1)) + 1;
  static const std::vector<std::int32_t> none;
  auto spectrum = [&](std::int64_t s) -> const std::vector<std::int32_t>& {
    return static_cast<std::size_t>(s) < r.counts.size() ? r.counts[static_cast<std::size_t>(s)]
                                                         : none;
  };
  put_int(w, r.ver8);
  const std::int32_t table = count_table_offset(r);
  if (r.ver8 > 1) {
    for (int i = 1; i <= 32; ++i) {
      std::int32_t v = r.dhdr[i];
      // Entries 1 and 3 are overridden, so that the header agrees with the form and the position
      // in which the counts are really written.
      if (i == 1) v = r.compression;
      if (i == 3) v = table;
      put_int(w, v);
    }
  }
  while (w.size() - start < static_cast<std::size_t>(table)) put_int(w, 0);
  if (r.ver8 > 1 && r.compression == 1) {
    // Descriptor table (length, offset from the section start), then the blocks.
    const std::size_t desc = w.size();
    // The table is reserved with zeros and filled as the blocks are appended. It is reached by
    // index, since growing w may move its storage.
    w.resize(desc + static_cast<std::size_t>(2 * nspec), 0);
    std::vector<std::int32_t> vals(static_cast<std::size_t>(nval));
    for (std::int64_t s = 0; s < nspec; ++s) {
      const auto& c = spectrum(s);
      for (std::int64_t i = 0; i < nval; ++i)
        vals[static_cast<std::size_t>(i)] = at_or_zero(c, static_cast<std::size_t>(i));
      // Each spectrum is encoded by itself, starting from zero, so one can be decoded without the
      // others.
      const std::vector<std::int32_t> blk = byte_rel_encode(vals);
      w[desc + static_cast<std::size_t>(2 * s)] = static_cast<std::uint32_t>(blk.size());
      // Taken before the block is appended, so it is the position of the block's first word.
      w[desc + static_cast<std::size_t>(2 * s) + 1] = static_cast<std::uint32_t>(w.size() - start);
      for (std::int32_t v : blk) put_int(w, v);
    }
  } else {
    w.reserve(w.size() + static_cast<std::size_t>(nspec * nval));
    for (std::int64_t s = 0; s < nspec; ++s) put_ints(w, spectrum(s), nval);
  }
}

void section_notes(Words& w, const RawRun& r) {
  const std::int32_t n = static_cast<std::int32_t>(r.notes.size());
  put_int(w, r.ver9);
  put_int(w, n);
  if (r.ver9 == 2) {
    for (const std::string& line : r.notes) {
      const std::int32_t len = static_cast<std::int32_t>(line.size());
      put_int(w, len);
      // Rounds the length up to whole words: 5 characters take 2. An empty line still takes one
      // blank word, because (0 - 1) / 4 is 0 in integer division.
      const std::size_t nw = static_cast<std::size_t>((len - 1) / 4 + 1);
      put_text(w, line, nw * 4);
    }
  } else {
    // In this form a line carries no length; each takes exactly 80 characters, cut or padded.
    for (const std::string& line : r.notes) put_text(w, line, 80);
  }
}

struct Built {
  Words words;
  RawLayout layout;
};

Built build(const RawRun& r) {
  Built b;
  Words& w = b.words;
  RawLayout& L = b.layout;
  w.reserve(4096);
  put_text(w, r.header, 80);
  put_int(w, r.ver1);
  // These nine words have the indices 21 to 29: the header text takes 0 to 19 and ver1 takes 20.
  // The addresses are known only after the sections are written.
  for (int i = 0; i < 9; ++i) put_int(w, 0);  // section table, filled below
  put_int(w, r.data_form);
  // Address of the next word to be written, counted from 1; the run section therefore starts at
  // 32.
  auto here = [&]() { return static_cast<std::int64_t>(w.size()) + 1; };
  L.run = here();
  section_run(w, r);
  L.inst = here();
  section_inst(w, r);
  L.se = here();
  section_se(w, r);
  L.dae = here();
  section_dae(w, r);
  L.tcb = here();
  section_tcb(w, r);
  if (r.ver1 != 1) {
    L.user = here();
    section_user(w, r);
  }
  L.data = here();
  L.count_table = L.data + count_table_offset(r);
  section_data(w, r);
  if (r.has_notes) {
    L.notes = here();
    section_notes(w, r);
  }
  L.end = here();
  L.words = static_cast<std::int64_t>(w.size());

  // The order must be the file order. Version 1 leaves out the user section, so the later
  // addresses move down one entry and the ninth word stays zero.
  std::vector<std::int64_t> table = {L.run, L.inst, L.se, L.dae, L.tcb};
  if (r.ver1 != 1) table.push_back(L.user);
  table.push_back(L.data);
  table.push_back(L.notes);
  table.push_back(L.end);
  for (std::size_t i = 0; i < table.size(); ++i)
    w[21 + i] = static_cast<std::uint32_t>(table[i]);
  return b;
}

}  // namespace

// The VAX fraction is read as 0.1f and its exponent bias is 128, against 1.f and 127 in IEEE, so
// the same value needs an exponent larger by 2. For 1.0 the exponent goes from 127 to 129 and the
// word is 0x4080.
std::uint32_t vaxf_word(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t sign = bits >> 31;
  const std::uint32_t e_ieee = (bits >> 23) & 0xFFu;
  const std::uint32_t frac = bits & 0x7FFFFFu;
  std::uint32_t e = 0, f = 0;
  // From 254 on, adding 2 would overflow the 8-bit exponent. The sign is kept, so negative
  // infinity becomes the most negative value.
  if (e_ieee == 0xFF || e_ieee >= 254) {
    e = 255;  // infinity, NaN and values beyond the VAX range: largest magnitude
    f = 0x7FFFFFu;
  } else if (e_ieee >= 1) {
    e = e_ieee + 2;
    f = frac;
  } else if (frac >= (1u << 22)) {
    // IEEE denormals down to 2^-128 are still normal numbers here: the leading bit becomes the
    // hidden one and the rest is shifted up. Below that, exponent and fraction stay zero.
    e = 2;  // [2^-127, 2^-126)
    f = (frac - (1u << 22)) << 1;
  } else if (frac >= (1u << 21)) {
    e = 1;  // [2^-128, 2^-127)
    f = (frac - (1u << 21)) << 2;
  }
  // Sign, exponent and the top 7 fraction bits form the low half of the word, and the other 16
  // fraction bits the high half.
  const std::uint32_t first = (sign << 15) | (e << 7) | (f >> 16);
  const std::uint32_t second = f & 0xFFFFu;
  return first | (second << 16);
}

std::array<std::uint8_t, 4> vaxf_bytes(float v) {
  // Lowest byte first, as in the file: 1.0 gives 80 40 00 00 in hexadecimal.
  const std::uint32_t w = vaxf_word(v);
  return {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
}

std::vector<std::int32_t> byte_rel_encode(std::span<const std::int32_t> values) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(values.size() + 8);
  std::int64_t prev = 0;
  for (std::int32_t v : values) {
    // Taken in 64 bits, since two 32-bit values can differ by more than 32 bits hold.
    const std::int64_t d = static_cast<std::int64_t>(v) - prev;
    // A difference of -128 is excluded because its byte, 0x80, marks a full value. The values 5,
    // 300, 301 become 05, then 80 2C 01 00 00, then 01: 7 bytes, padded to 8.
    if (d >= -127 && d <= 127) {
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(d)));
    } else {
      const std::uint32_t u = static_cast<std::uint32_t>(v);
      bytes.push_back(0x80);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
    }
    // Also set after a full value, so the next difference counts from it.
    prev = v;
  }
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  // Padding zeros look like "no change" differences, so a reader must stop at the number of
  // values, not at the end of the block.
  std::vector<std::int32_t> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t u = 0;
    for (int b = 0; b < 4; ++b) u |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
    out[i] = static_cast<std::int32_t>(u);
  }
  return out;
}

// Builds the complete file to find the addresses, so it costs as much as raw_bytes.
RawLayout raw_layout(const RawRun& run) { return build(run).layout; }

// Bytes are taken by shifting, so the file is little-endian whatever the byte order of the host.
std::string raw_bytes(const RawRun& run) {
  const Words w = build(run).words;
  std::string out(w.size() * 4, '\0');
  for (std::size_t i = 0; i < w.size(); ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((w[i] >> (8 * b)) & 0xFFu);
  return out;
}

void write_raw(const std::string& path, const RawRun& run) {
  // Built before any file is created, so a failure here leaves nothing on disk.
  const std::string bytes = raw_bytes(run);
  // Under a temporary name until complete.
  const std::string tmp = temporary_beside(path);
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create RAW file " + path + ": " + std::strerror(errno));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing can report a write error that fwrite did not, and it must happen even after a failed
  // write.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot write RAW file " + path);
  }
  // Only a complete file gets its final name; put_in_place removes the temporary one itself if it
  // fails.
  put_in_place(tmp, path);
}

RawRun sample_run(std::int32_t ndet, std::int32_t nsp1, std::int32_t ntc1, std::int32_t nper) {
  RawRun r;
  r.ndet = ndet;
  r.nsp1 = nsp1;
  r.ntc1 = ntc1;
  r.nper = nper;
  const auto nd = static_cast<std::size_t>(std::max(ndet, 0));
  r.spec_of_det.assign(nd, 0);
  r.delt.assign(nd, 0.0f);
  r.len2.assign(nd, 1.0f);
  r.code.assign(nd, 0);
  r.tthe.assign(nd, 0.0f);
  r.crat.assign(nd, 1);
  r.modn.assign(nd, 1);
  r.mpos.assign(nd, 0);
  r.udet.assign(nd, 0);
  for (std::size_t d = 0; d < nd; ++d) {
    // Detector d, counted from 0, feeds spectrum d + 1, which leaves spectrum 0 without a
    // detector.
    r.spec_of_det[d] = static_cast<std::int32_t>(d + 1);
    r.tthe[d] = 10.0f + static_cast<float>(d);
    r.mpos[d] = static_cast<std::int32_t>(d);
    r.udet[d] = static_cast<std::int32_t>(d + 1);
  }
  r.tcb.assign(static_cast<std::size_t>(std::max(ntc1, -1) + 1), 0);
  for (std::size_t i = 0; i < r.tcb.size(); ++i) r.tcb[i] = static_cast<std::int32_t>(i * 3200);
  const std::int64_t nspec = (static_cast<std::int64_t>(std::max(nsp1, -1)) + 1) * std::max(nper, 0);
  r.counts.assign(static_cast<std::size_t>(nspec), {});
  for (std::int64_t s = 0; s < nspec; ++s) {
    auto& c = r.counts[static_cast<std::size_t>(s)];
    c.resize(r.tcb.size());
    // Each count tells where it belongs: spectrum 2, value 5 holds 2005. With more than 1000
    // values to a spectrum, numbers repeat between neighbours.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::int32_t>(s * 1000 + static_cast<std::int64_t>(i));
  }
  return r;
}
