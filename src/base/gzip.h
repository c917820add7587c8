// Gzip compression on several threads into one ordinary gzip stream.
//
// The text is cut into blocks; each block is deflated (level 6) on a thread
// of its own with the 32 KiB of text before it as its dictionary, and ends
// with a sync flush (an empty stored block) so that the next block's output
// starts on a byte boundary, the last one with the final block. Put one after
// the other behind a gzip header and followed by the combined CRC-32 and the
// length, they form a single gzip member, as pigz writes it: gzip, zlib's
// gzread and PHP's gz functions read it unchanged, and it is as small as a
// one-threaded stream give or take a few bytes per block.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "engine/platform/platform.h"

namespace pg {

class ParallelGzip {
 public:
  // Creates (or empties) path with `mode` from its first byte on.
  [[nodiscard]] static Result<std::unique_ptr<ParallelGzip>> create(const std::string& path,
                                                                    int mode);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  // Takes more text. A failure (of writing the file) stays: every later
  // call answers it again.
  [[nodiscard]] Status write(std::string_view text);
  // Compresses the rest, writes the trailer, flushes the file to the disk
  // and closes it.
  [[nodiscard]] Status finish();

  static constexpr size_t kBlock = 256 * 1024;

 private:
  struct Done {
    std::string out;
    uint32_t crc = 0;
    size_t size = 0;
  };
  ParallelGzip(platform::Fd fd, std::string path);
  void submit(bool last);
  [[nodiscard]] Status drain(size_t keep);

  platform::Fd fd_;
  std::string path_;
  std::string block_;
  std::string dict_;  // the last 32 KiB of text before block_
  std::deque<std::future<Done>> pending_;
  size_t inFlight_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  uint64_t written_ = 0;    // bytes of the file so far
  uint64_t writeback_ = 0;  // where the disk's writing was last started up to
  Status failed_ = ok();
};

}  // namespace pg
