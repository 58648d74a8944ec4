// The content hash of files, for telling whether a file changed since a job
// read or wrote it: XXH3-128 (libxxhash), which reads a file at the speed
// its pages come. A file of up to one piece (content_piece_bytes) is
// hashed whole: its hash is the file's XXH3-128, as `xxh128sum` prints it.
// A longer file is cut into pieces of that many bytes (the last one
// shorter), each hashed on its own, and its hash is the XXH3-128 of the
// pieces' hashes (16 bytes each, big-endian as printed) laid end to end, in
// order. The pieces of every file are spread over the threads; the piece
// size is fixed, so the hash is the same whatever the thread count.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::uint64_t content_piece_bytes = std::uint64_t{16} << 20;

struct FileHash {
  std::string hex;         // 32 lower-case hexadecimal digits; "" : not hashed
  std::uint64_t size = 0;  // bytes hashed
  std::string why;         // why not, when hex is ""
};

// The hashes of the files at `paths`, one for each, in order, read through
// their descriptors by all threads, some tens of files open at a time. A
// path given twice is read once.
// `piece_bytes` other than content_piece_bytes is for the tests only.
std::vector<FileHash> hash_files(const std::vector<std::string>& paths,
                                 std::uint64_t piece_bytes = content_piece_bytes);

// The same hashes worked out by `threads` threads of their own rather than
// the loops' (the pieces are the same, and so are the hashes), so that they
// can go on beside the job's own loops.
std::vector<FileHash> hash_files_apart(const std::vector<std::string>& paths, std::int32_t threads);
// On: hashes worked out apart give up at their next read (each file not yet
// done is "Operation canceled"); off again before the next hashes.
void give_up_hashes_apart(bool on);
