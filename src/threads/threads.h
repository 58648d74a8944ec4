// Loops split across threads. A loop over n items is cut into pieces of
// consecutive items; the pieces are spread over the threads and the call
// returns when every piece is done. Each item belongs to exactly one piece,
// so work that writes only its own items' results gives the same results,
// bit for bit, whatever the number of threads. With one thread the pieces
// run in order in the calling thread and no thread is started.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <type_traits>

// The number of threads of the loops: MORLAVINE_THREADS when it is a number
// from 1 to max_threads (otherwise a warning, once, and the default), else
// the number of CPUs this process may run on. Read at the first call.
std::int32_t thread_count();
constexpr std::int32_t max_threads = 256;
// Use `n` threads from now on (1 .. max_threads); 0 reads the environment
// again at the next call of thread_count. Not while a loop runs.
void set_thread_count(std::int32_t n);

// A limit on the address space is set (ulimit -v).
bool address_space_limited();

// Start the worker threads now rather than at the first loop (a job does
// so at its start, so that under a limit on the address space their stacks
// are taken before the job's buffers, in the same place every time).
void start_worker_threads();

// One piece of a loop: items [begin, end).
struct PieceFn {
  void (*call)(void* body, std::int32_t begin, std::int32_t end) = nullptr;
  void* body = nullptr;
};
void run_pieces(std::int32_t n, std::int32_t piece, PieceFn fn);

// body(begin, end) for the pieces [0, piece), [piece, 2 piece), ... of
// [0, n). The body runs concurrently with itself on other pieces. A body
// that throws: once every piece has ended, the call throws what the first
// piece in order that threw had thrown, as the loop in order would (the
// pieces after it may have run). A for_pieces inside the body runs in order
// in its thread.
template <class Body>
void for_pieces(std::int32_t n, std::int32_t piece, Body&& body) {
  using B = std::remove_reference_t<Body>;
  PieceFn fn;
  fn.call = [](void* b, std::int32_t begin, std::int32_t end) { (*static_cast<B*>(b))(begin, end); };
  fn.body = const_cast<void*>(static_cast<const void*>(&body));
  run_pieces(n, piece, fn);
}

// A helper thread of the program's own (not one of the loops'), with a
// stack as small as a worker's, so that a limit on the address space
// (ulimit -v) is not spent on it: fn(arg), detached when `detached`, else
// to be joined with pthread_join. False when the system refuses it.
bool start_helper_thread(pthread_t& t, void* (*fn)(void*), void* arg, bool detached);
