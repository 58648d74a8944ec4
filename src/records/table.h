// Arrays of the shared records whose sizes follow the reference run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

// `bytes` bytes at `p` set to zero. A large block is not written page by
// page: the pages inside it are given back to the system, which hands out
// zeroed pages again when they are next touched, so that a block that is
// mostly left unused costs neither the time to clear it nor its memory.
// Only for memory of this process's own heap or static storage.
void zero_bytes(void* p, std::size_t bytes);

// A table of rows, each of the same length, held in one block: t[r][c].
// Its cells start zeroed; a large table's cells take memory only once they
// are written.
template <class T>
struct Table {
  static_assert(std::is_trivially_copyable_v<T> && std::is_arithmetic_v<T>,
                "a table holds numbers, zero when all their bytes are");
  std::size_t cols = 0;

  Table() = default;
  Table(std::int32_t nrows, std::int32_t ncols) { resize(nrows, ncols); }
  Table(const Table& o) : cols(o.cols), n_(o.n_), cells_(allocate(o.n_)) {
    if (n_ > 0) std::memcpy(cells_.get(), o.cells_.get(), n_ * sizeof(T));
  }
  Table& operator=(const Table& o) {
    if (this != &o) {
      Table copy(o);
      swap(copy);
    }
    return *this;
  }
  Table(Table&& o) noexcept { swap(o); }
  Table& operator=(Table&& o) noexcept {
    Table gone;
    gone.swap(o);
    swap(gone);
    return *this;
  }
  void swap(Table& o) noexcept {
    std::swap(cols, o.cols);
    std::swap(n_, o.n_);
    cells_.swap(o.cells_);
  }

  // Zeros every cell, at the new shape.
  void resize(std::int32_t nrows, std::int32_t ncols) {
    const std::size_t c = ncols > 0 ? static_cast<std::size_t>(ncols) : 0;
    const std::size_t n = (nrows > 0 ? static_cast<std::size_t>(nrows) : 0) * c;
    if (n == n_ && cells_ != nullptr) {
      cols = c;
      zero();
      return;
    }
    Table fresh;
    fresh.cells_ = allocate(n);
    fresh.n_ = n;
    fresh.cols = c;
    swap(fresh);
  }
  // Zeros every cell.
  void zero() {
    if (n_ > 0) zero_bytes(cells_.get(), n_ * sizeof(T));
  }
  std::size_t rows() const { return cols == 0 ? 0 : n_ / cols; }
  std::size_t size() const { return n_; }
  T* data() { return cells_.get(); }
  const T* data() const { return cells_.get(); }
  std::span<T> operator[](std::size_t r) { return {cells_.get() + r * cols, cols}; }
  std::span<const T> operator[](std::size_t r) const { return {cells_.get() + r * cols, cols}; }

 private:
  struct Free {
    void operator()(T* p) const noexcept { std::free(p); }
  };
  // n zeroed cells (at least one, so that an empty table has a block too).
  static std::unique_ptr<T[], Free> allocate(std::size_t n) {
    void* p = std::calloc(n > 0 ? n : 1, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], Free>(static_cast<T*>(p));
  }
  std::size_t n_ = 0;
  std::unique_ptr<T[], Free> cells_;
};

// An array indexed from 0 to n (the shared records index from 1).
template <class T>
std::vector<T> indexed_to(std::int32_t n) {
  return std::vector<T>(static_cast<std::size_t>(n) + 1, T{});
}
