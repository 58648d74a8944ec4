// How big the data of a NeXus run will be before it is written, for the
// writers' size limit (--max-gb): its counts, or its events, before
// compression.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "nexuswriter/nexus_writer.h"
#include "rawwriter/file_in_place.h"

inline std::uint64_t nx_type_bytes(NxType t) {
  switch (t) {
    case NxType::int8: case NxType::uint8: return 1;
    case NxType::int16: case NxType::uint16: return 2;
    case NxType::int64: case NxType::uint64: case NxType::float64: return 8;
    default: return 4;
  }
}

struct NxRunSize {
  std::uint64_t bytes = 0;   // the counts or events, before compression
  std::uint64_t events = 0;  // an event run's events (0: a histogram run)
};

inline NxRunSize nexus_run_size(const NxRun& run) {
  NxRunSize z;
  auto add = [&](const std::vector<std::int32_t>& counts, std::uint64_t per_period) {
    if (!run.events) {
      z.bytes += counts.size() * nx_type_bytes(run.counts_type);
      return;
    }
    // The events of the period written: one per count.
    const std::uint64_t from = static_cast<std::uint64_t>(run.events_period > 0 ? run.events_period - 1 : 0) * per_period;
    for (std::uint64_t i = from; i < from + per_period && i < counts.size(); ++i)
      if (counts[i] > 0) z.events += static_cast<std::uint64_t>(counts[i]);
  };
  const auto ntc = static_cast<std::uint64_t>(run.ntc > 0 ? run.ntc : 0);
  for (const NxMonitor& m : run.monitors) add(m.counts, ntc);
  for (const NxBank& b : run.banks) add(b.counts, static_cast<std::uint64_t>(b.rows > 0 ? b.rows : 0) * ntc);
  if (run.events) z.bytes = z.events * (nx_type_bytes(run.event_id_type) + nx_type_bytes(run.event_tof_type));
  return z;
}

// The refusal of a file over the limit, saying how big it would be.
inline std::string too_big(const std::string& path, const NxRunSize& z, double max_gb) {
  std::string what = gigabytes(static_cast<double>(z.bytes));
  if (z.events > 0) {
    char n[32];
    std::snprintf(n, sizeof n, "%.3g", static_cast<double>(z.events));
    what += " (" + std::string(n) + " events, before compression)";
  } else {
    what += " of counts (before compression)";
  }
  char lim[32];
  std::snprintf(lim, sizeof lim, "%g", max_gb);
  return path + " would hold " + what + ", more than --max-gb " + lim + ": it is not written";
}
