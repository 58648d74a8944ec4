// The layouts instruments' acquisition software writes, made from a run
// written in our own layout (write_nexus_run): the file is rewritten in
// place, its objects moved, linked, renamed and reshaped with the HDF5 C
// library, so that each layout holds the same counts or events as the run.
#pragma once
#include <string>

#include "nexuswriter/nexus_writer.h"

enum class NxLayout {
  // A pulsed-source histogram file: entry raw_data_1; counts under `counts`
  // with spectrum_index; an NXdata detector_1_data linking the first bank's
  // counts by the older convention (the dataset's signal=1); monitors' data
  // [periods, 1, channels] with spectrum_index; no pre_sample_flightpath:
  // an NXsource without distance and an NXmoderator whose distance (no
  // units) is minus the flight path; an empty NXdetector and one of one
  // channel after the banks, to be passed over; an IXvms group
  // isis_vms_compat holding the RAW header items, its UDET the run's
  // detector numbers + 1000.
  pulsed_histogram,
  // An event file whose banks hold their events themselves: event_id,
  // event_time_offset, event_index, event_time_zero in the NXdetector, an
  // NXevent_data <bank>_events in the entry linking the same datasets;
  // detector_number as pixel_id; no time_of_flight; monitors without
  // event_id nor detector_number; the flight path from an NXmoderator.
  // The run's banks must have one detector a row and no empty place.
  bank_events,
  // A continuous-source chopper file: counts under `counts`, time_binning
  // holding the channels' starts (the run's channels must have a last one
  // as wide as the one before), 2theta for polar_angle, distances in mm,
  // monitors of one total each, and no incident flight path at all.
  chopper,
  // A streamed event file: each bank's NXevent_data directly in the entry
  // (named as the bank), with the bank's detector_number in it, and no
  // NXinstrument; monitors as written; pre_sample_flightpath kept.
  streamed,
};

// Rewrites the file at `path`, written by write_nexus_run(path, run), into
// `layout`. Throws std::runtime_error naming the file and the object.
void relayout(const std::string& path, const NxRun& run, NxLayout layout);
