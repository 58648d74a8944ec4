// Arrays of the shared records whose sizes follow the reference run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A table of rows, each of the same length, held in one block: t[r][c].
template <class T>
struct Table {
  std::vector<T> cells;
  std::size_t cols = 0;

  Table() = default;
  Table(std::int32_t nrows, std::int32_t ncols) { resize(nrows, ncols); }
  // Zeros every cell.
  void resize(std::int32_t nrows, std::int32_t ncols) {
    cols = static_cast<std::size_t>(ncols);
    cells.assign(static_cast<std::size_t>(nrows) * cols, T{});
  }
  std::size_t rows() const { return cols == 0 ? 0 : cells.size() / cols; }
  std::span<T> operator[](std::size_t r) { return {cells.data() + r * cols, cols}; }
  std::span<const T> operator[](std::size_t r) const { return {cells.data() + r * cols, cols}; }
};

// An array indexed from 0 to n (the shared records index from 1).
template <class T>
std::vector<T> indexed_to(std::int32_t n) {
  return std::vector<T>(static_cast<std::size_t>(n) + 1, T{});
}
