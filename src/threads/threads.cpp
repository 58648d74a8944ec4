#include "threads/threads.h"

#include <sched.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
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
  const long n = std::strtol(v, &end, 10);  // blanks before the number are passed over
  while (end != v && (*end == ' ' || *end == '\t')) ++end;  // and so are those after it
  if (errno == 0 && end != v && *end == '\0' && n >= 1 && n <= max_threads) {
    return static_cast<std::int32_t>(n);
  }
  std::fprintf(stderr,
               "morlavine_new: warning: MORLAVINE_THREADS=\"%s\" is not a number of threads from "
               "1 to %d; %d threads are used\n",
               v, max_threads, fallback);
  return fallback;
}

thread_local bool inside_loop = false;  // this thread is running a piece of a loop

// The stack of a worker thread: enough for any piece (a sanitizer build's
// frames are larger).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t worker_stack_bytes = 8u << 20;
#else
constexpr std::size_t worker_stack_bytes = 1u << 20;
#endif

// The signals that ask the job to end are taken by the main thread alone
// (they break off what it waits for, a named pipe's open, say): a thread is
// created with them blocked.
struct SignalsBlocked {
  sigset_t before;
  SignalsBlocked() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&s, sig);
    pthread_sigmask(SIG_BLOCK, &s, &before);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
};

// The workers' stacks: `workers` of `bytes` each. Under a limit on the
// address space (ulimit -v) they take at most a sixteenth of it, each at
// least min_stack_bytes: fewer workers, or smaller stacks, for a lower
// limit, so that what is left for the job grows with the limit and a job
// that runs under one limit also runs under a higher one.
struct Stacks {
  std::int32_t workers = 0;
  std::size_t bytes = worker_stack_bytes;
};
constexpr std::size_t min_stack_bytes = 256u << 10;
Stacks worker_stacks(std::int32_t wanted) {
  Stacks st;
  st.workers = wanted;
  struct rlimit rl {};
  if (wanted <= 0 || ::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return st;
  const std::size_t budget = static_cast<std::size_t>(rl.rlim_cur / 16);
  const std::size_t fit = budget / min_stack_bytes;
  if (fit < static_cast<std::size_t>(wanted)) st.workers = static_cast<std::int32_t>(fit);
  if (st.workers == 0) return st;
  const std::size_t each = budget / static_cast<std::size_t>(st.workers) / 4096 * 4096;
  if (each < st.bytes) st.bytes = each;
  return st;
}

// One loop: its pieces and the number it was given.
struct Loop {
  PieceFn fn;
  std::int32_t n = 0;
  std::int32_t piece = 1;
  std::int32_t npieces = 0;
  std::uint32_t number = 0;
};

// The worker threads and the loop they work on. The calling thread takes
// pieces too, and returns when every piece is done. A piece is taken with
// the number of its loop, so that a worker that comes late (the loop done,
// the next one begun) never takes a piece of a loop it has not read.
struct Pool {
  std::mutex m;
  std::condition_variable wake;  // a new loop, or stop
  std::condition_variable left;  // the last piece of the loop is done
  std::vector<pthread_t> workers;
  bool stop = false;
  Loop loop;                             // the current loop (under m)
  std::atomic<std::uint64_t> ticket{0};  // loop number << 32 | next piece
  std::atomic<std::int32_t> done{0};     // pieces of the current loop done

  ~Pool() { stop_workers(); }

  // The first piece (in order) of the current loop whose body threw, and
  // what it threw (under m).
  std::int32_t failed_piece = 0;
  std::exception_ptr failure;

  void take_pieces(const Loop& l) {
    for (;;) {
      std::uint64_t t = ticket.load(std::memory_order_acquire);
      for (;;) {
        if (static_cast<std::uint32_t>(t >> 32) != l.number ||
            static_cast<std::int32_t>(t & 0xffffffffu) >= l.npieces) {
          return;
        }
        if (ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) break;
      }
      const auto p = static_cast<std::int32_t>(t & 0xffffffffu);
      const std::int32_t begin = p * l.piece;
      const std::int32_t end = l.n - begin < l.piece ? l.n : begin + l.piece;
      inside_loop = true;
      try {
        l.fn.call(l.fn.body, begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(m);
        if (failure == nullptr || p < failed_piece) {
          failure = std::current_exception();
          failed_piece = p;
        }
      }
      inside_loop = false;
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == l.npieces) {
        std::lock_guard<std::mutex> lock(m);
        left.notify_one();
      }
    }
  }

  void work() {
    std::uint32_t seen = 0;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      wake.wait(lock, [&] { return stop || loop.number != seen; });
      if (stop) return;
      const Loop l = loop;
      seen = l.number;
      lock.unlock();
      take_pieces(l);
      lock.lock();
    }
  }

  // The workers for `threads` threads in all; fewer when the system refuses
  // more (the calling thread then takes more of the pieces).
  std::int32_t made_for = 1;
  // The workers' stacks are small: the pieces need little, and a limit on
  // the address space (ulimit -v) then leaves room for the run files'
  // mappings and the buffers, whatever the number of threads.
  static void* run_worker(void* pool) {
    static_cast<Pool*>(pool)->work();
    return nullptr;
  }
  void start_workers(std::int32_t threads) {
    stop = false;
    made_for = threads;
    const Stacks st = worker_stacks(threads - 1);
    const SignalsBlocked blocked;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, st.bytes);
    for (std::int32_t i = 0; i < st.workers; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, run_worker, this) != 0) break;
      try {
        workers.push_back(t);
      } catch (...) {
        // Not kept, so not waited for: let it end by itself.
        pthread_detach(t);
        break;
      }
    }
    pthread_attr_destroy(&attr);
  }

  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    wake.notify_all();
    for (pthread_t t : workers) pthread_join(t, nullptr);
    workers.clear();
  }

  // The workers for `count` threads in all, started anew when the count
  // changed.
  void workers_for(std::int32_t count) {
    if (made_for == count) return;
    stop_workers();
    start_workers(count);
  }

  void run(std::int32_t count, std::int32_t n_items, std::int32_t piece_items, PieceFn f) {
    workers_for(count);
    Loop l;
    {
      std::lock_guard<std::mutex> lock(m);
      l.fn = f;
      l.n = n_items;
      l.piece = piece_items;
      l.npieces = (n_items + piece_items - 1) / piece_items;
      l.number = loop.number + 1;
      loop = l;
      done.store(0, std::memory_order_relaxed);
      ticket.store(static_cast<std::uint64_t>(l.number) << 32, std::memory_order_release);
    }
    wake.notify_all();
    take_pieces(l);
    std::unique_lock<std::mutex> lock(m);
    left.wait(lock, [&] { return done.load(std::memory_order_acquire) == l.npieces; });
    if (failure != nullptr) {
      std::exception_ptr e = failure;
      failure = nullptr;
      lock.unlock();
      std::rethrow_exception(e);
    }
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

bool address_space_limited() {
  struct rlimit rl {};
  return ::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
}

void start_worker_threads() {
  const std::int32_t count = thread_count();
  if (count > 1) pool().workers_for(count);
}

bool start_helper_thread(pthread_t& t, void* (*fn)(void*), void* arg, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, worker_stack_bytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const SignalsBlocked blocked;
  const bool made = pthread_create(&t, &attr, fn, arg) == 0;
  pthread_attr_destroy(&attr);
  return made;
}

void run_pieces(std::int32_t n, std::int32_t piece, PieceFn fn) {
  if (n <= 0) return;
  if (piece < 1) piece = 1;
  // One thread, one piece, or a loop inside a piece of another: in order,
  // here.
  const std::int32_t count = inside_loop ? 1 : thread_count();
  if (count == 1 || n <= piece) {
    for (std::int32_t begin = 0; begin < n; begin += piece) {
      fn.call(fn.body, begin, n - begin < piece ? n : begin + piece);
    }
    return;
  }
  pool().run(count, n, piece, fn);
}
