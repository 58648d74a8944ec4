// The job's control beside its stages: the directory lock, the signals that
// ask the job to end, the end at a fault, the watchdog on the HDF5 library,
// and the memory settings under a limit on the address space.
#pragma once
#include <cstdint>
#include <string>

// SIGINT, SIGTERM and SIGHUP noted (the job ends at its next safe point),
// SIGBUS and the HDF5 library's faults ending the job at once (status 2,
// one line, the temporary files removed). A signal found ignored ("nohup",
// a background job) stays ignored. Once per process: true when this call
// took them, false when they were taken already.
bool take_job_signals();
// The texts of the end at a fault that depend on the job's circumstances
// (a limit on the address space), made ready in static storage.
void prepare_fault_texts();
// The dispositions found by take_job_signals put back, for a caller that
// runs the job in its own process and goes on after it.
void give_back_job_signals();
// At the end of the job: SIGINT, SIGTERM and SIGHUP blocked in this thread
// (every other thread of the job blocks them already), and one sent by now
// noted; the signal noted during the job or now, or 0.
int hold_late_signals();
// The mask in place before hold_late_signals put back.
void release_late_signals();

// One job per working directory: an exclusive lock on the directory itself,
// held for the whole job and released by the kernel when the process ends.
// -1 when another job holds it (said on standard error), else the
// descriptor to close at the end (-2 when the directory cannot be locked at
// all, which does not stop the job).
int lock_working_directory();

// Under a limit on the address space: one malloc arena and fixed
// thresholds, so that the memory taken does not depend on the timing.
void one_arena_under_a_limit();
// The watchdog that ends the job when one call into the HDF5 library lasts
// longer than MORLAVINE_HDF5_LIMIT seconds (default 60); started once.
void watch_hdf5_library();

// How far the screening got, for the message of an early end: the runs of
// the list, and the last run whose result files are complete (1: none).
void note_screening(std::int32_t runs_listed, std::int32_t last_screened);
// "interrupted (SIGINT): runs 2 to 3 of 5 screened; ...".
std::string interrupted_text(int sig);
