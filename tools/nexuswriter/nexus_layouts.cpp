// nexus_layouts DIR: a small run written in each layout instruments write
// (pulsed_histogram, bank_events, chopper, streamed, and monitor_channels:
// monitors of channel counts of their own) into DIR, as layout_<name>.nxs:
// the fuzz target's seeds, and files to try the reader
// on. Status 2, with the reason on standard error, when one cannot be
// written.
#include <cstdio>
#include <exception>
#include <string>
#include <tuple>

#include "nexuswriter/layouts.h"

namespace {

NxRun small_run(bool events) {
  NxRun run;
  run.title = "layouts";
  run.start_time = "2024-03-01T10:00:00";
  run.run_id = NxRunId::run_number;
  run.run_number = 1;
  run.pre_sample_flightpath = 10.0;
  run.ntc = 4;
  const std::vector<double> tof = {1000, 1100, 1200, 1300, 1400};
  NxMonitor mon;
  mon.name = "monitor_1";
  mon.detector_number = {1};
  mon.counts = {40, 41, 42, 43};
  run.monitors.push_back(mon);
  for (const char* name : {"bank2", "bank10"}) {
    NxBank bank;
    bank.name = name;
    bank.rows = 2;
    bank.detector_number = name[4] == '2' ? std::vector<std::int32_t>{11, 12}
                                          : std::vector<std::int32_t>{21, 22};
    bank.counts = {5, 6, 7, 8, 9, 10, 11, 12};
    bank.time_of_flight = tof;
    bank.distance = {1.5};
    bank.polar_angle = {90.0};
    run.banks.push_back(bank);
  }
  run.events = events;
  run.event_pulses = 2;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: nexus_layouts DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  try {
    for (const auto& [name, layout, events] :
         {std::tuple{std::string("pulsed_histogram"), NxLayout::pulsed_histogram, false},
          std::tuple{std::string("bank_events"), NxLayout::bank_events, true},
          std::tuple{std::string("chopper"), NxLayout::chopper, false},
          std::tuple{std::string("streamed"), NxLayout::streamed, true}}) {
      const NxRun run = small_run(events);
      const std::string path = dir + "/layout_" + name + ".nxs";
      write_nexus_run(path, run);
      relayout(path, run, layout);
    }
    // Monitors binned unlike the detectors with channel counts of their
    // own: 6 and 3 channels against the detectors' 4.
    NxRun run = small_run(false);
    run.monitors[0].ntc = 6;
    run.monitors[0].counts = {40, 41, 42, 43, 44, 45};
    run.monitors[0].time_of_flight = {800, 900, 1000, 1100, 1200, 1300, 1400};
    NxMonitor second = run.monitors[0];
    second.name = "monitor_2";
    second.detector_number = {2};
    second.ntc = 3;
    second.counts = {20, 21, 22};
    second.time_of_flight = {900, 1100, 1300, 1500};
    run.monitors.push_back(second);
    write_nexus_run(dir + "/layout_monitor_channels.nxs", run);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nexus_layouts: %s\n", e.what());
    return 2;
  }
  return 0;
}
