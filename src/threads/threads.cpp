#include "threads/threads.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The CPUs this process may run on (at least 1).
std::int32_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : (n > max_threads ? max_threads : n);
}

std::int32_t threads_from_environment() {
  const std::int32_t fallback = affinity_cpus();
  const char* v = std::getenv("MORLAVINE_THREADS");
  if (v == nullptr) return fallback;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno == 0 && end != v && *end == '\0' && n >= 1 && n <= max_threads) {
    return static_cast<std::int32_t>(n);
  }
  std::fprintf(stderr,
               "morlavine_new: warning: MORLAVINE_THREADS=\"%s\" is not a number of threads from "
               "1 to %d; %d threads are used\n",
               v, max_threads, fallback);
  return fallback;
}

// The worker threads and the loop they work on. The calling thread takes
// pieces too; it returns when every worker has left the loop.
struct Pool {
  std::mutex m;
  std::condition_variable wake;  // a new loop, or stop
  std::condition_variable left;  // the last worker has left the loop
  std::vector<std::thread> workers;
  std::uint64_t loop = 0;  // number of the current loop
  bool stop = false;
  PieceFn fn;
  std::int32_t n = 0;
  std::int32_t piece = 1;
  std::int32_t npieces = 0;
  std::atomic<std::int32_t> next{0};
  std::int32_t in_loop = 0;  // workers that have not yet left it

  ~Pool() { stop_workers(); }

  void take_pieces() noexcept {
    for (;;) {
      const std::int32_t p = next.fetch_add(1, std::memory_order_relaxed);
      if (p >= npieces) return;
      const std::int32_t begin = p * piece;
      const std::int32_t end = n - begin < piece ? n : begin + piece;
      fn.call(fn.body, begin, end);
    }
  }

  void work() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      wake.wait(lock, [&] { return stop || loop != seen; });
      if (stop) return;
      seen = loop;
      lock.unlock();
      take_pieces();
      lock.lock();
      if (--in_loop == 0) left.notify_one();
    }
  }

  void start_workers(std::int32_t count) {
    stop = false;
    for (std::int32_t i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
  }

  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  void run(std::int32_t count, std::int32_t n_items, std::int32_t piece_items, PieceFn f) {
    if (static_cast<std::int32_t>(workers.size()) != count - 1) {
      stop_workers();
      start_workers(count - 1);
    }
    {
      std::lock_guard<std::mutex> lock(m);
      fn = f;
      n = n_items;
      piece = piece_items;
      npieces = (n_items + piece_items - 1) / piece_items;
      next.store(0, std::memory_order_relaxed);
      in_loop = static_cast<std::int32_t>(workers.size());
      ++loop;
    }
    wake.notify_all();
    take_pieces();
    std::unique_lock<std::mutex> lock(m);
    left.wait(lock, [&] { return in_loop == 0; });
  }
};

std::int32_t threads = 0;  // 0: not yet read

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

std::int32_t thread_count() {
  if (threads == 0) threads = threads_from_environment();
  return threads;
}

void set_thread_count(std::int32_t n) {
  threads = n < 0 ? 0 : (n > max_threads ? max_threads : n);
}

void run_pieces(std::int32_t n, std::int32_t piece, PieceFn fn) {
  if (n <= 0) return;
  if (piece < 1) piece = 1;
  const std::int32_t count = thread_count();
  if (count == 1 || n <= piece) {
    // One thread, or one piece: in order, here.
    for (std::int32_t begin = 0; begin < n; begin += piece) {
      fn.call(fn.body, begin, n - begin < piece ? n : begin + piece);
    }
    return;
  }
  pool().run(count, n, piece, fn);
}
