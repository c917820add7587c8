// Gzip compression on several threads; see gzip.h.
#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace pg {

namespace {

constexpr size_t kWindow = 32 * 1024;
constexpr int kLevel = 6;
constexpr uint64_t kWriteback = 4 << 20;

// Raw deflate of one block with its dictionary; the final block ends the
// stream, every other one ends byte-aligned with a sync flush.
std::string deflateBlock(const std::string& in, const std::string& dict, bool last) {
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  if (!dict.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()),
                         static_cast<uInt>(dict.size()));
  }
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  size_t used = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    used = out.size() - z.avail_out;
    if (last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      return {};
    }
    out.resize(out.size() * 2);
  }
  deflateEnd(&z);
  out.resize(used);
  return out;
}

// Every core but the one the tool writing the text runs on, up to eight:
// past that the tool's own writing is the limit. The output does not depend
// on the number.
size_t threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n <= 1 ? 2 : n - 1, 2, 8);
}

}  // namespace

Result<std::unique_ptr<ParallelGzip>> ParallelGzip::create(const std::string& path, int mode) {
  auto fd = platform::createFile(path, mode);
  if (!fd) return fail(fd.error());
  std::unique_ptr<ParallelGzip> z(new ParallelGzip(std::move(*fd), path));
  // The header: no name, no time, the Unix system byte.
  static const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  if (auto s = platform::writeAll(z->fd_.get(), std::string_view(header, 10), path); !s)
    return fail(s.error());
  z->written_ = 10;
  return z;
}

ParallelGzip::ParallelGzip(platform::Fd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), inFlight_(threads() * 2) {
  block_.reserve(kBlock);
}

ParallelGzip::~ParallelGzip() {
  for (auto& f : pending_) f.wait();
}

void ParallelGzip::submit(bool last) {
  auto in = std::make_shared<std::string>(std::move(block_));
  auto dict = std::make_shared<std::string>(dict_);
  // The next block's dictionary: the text just before it.
  if (in->size() >= kWindow) {
    dict_.assign(*in, in->size() - kWindow, kWindow);
  } else {
    dict_ += *in;
    if (dict_.size() > kWindow) dict_.erase(0, dict_.size() - kWindow);
  }
  block_.clear();
  block_.reserve(kBlock);
  pending_.push_back(std::async(std::launch::async, [in, dict, last] {
    Done d;
    d.out = deflateBlock(*in, *dict, last);
    d.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(in->data()), static_cast<uInt>(in->size())));
    d.size = in->size();
    return d;
  }));
}

// Writes finished blocks in order until at most `keep` are under way.
Status ParallelGzip::drain(size_t keep) {
  while (pending_.size() > keep) {
    Done d = pending_.front().get();
    pending_.pop_front();
    if (!failed_) continue;
    if (d.out.empty()) {
      failed_ = fail(errorf("compress {}", path_));
      continue;
    }
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, d.crc, static_cast<z_off_t>(d.size)));
    size_ += d.size;
    if (auto s = platform::writeAll(fd_.get(), d.out, path_); !s) failed_ = s;
    written_ += d.out.size();
    // The disk writes the file while the rest is made, so that the final
    // sync waits for the last few MiB only.
    if (written_ - writeback_ >= kWriteback) {
      platform::startWriteback(fd_.get(), writeback_, written_ - writeback_);
      writeback_ = written_;
    }
  }
  return failed_;
}

Status ParallelGzip::write(std::string_view text) {
  if (!failed_) return failed_;
  while (!text.empty()) {
    size_t n = std::min(text.size(), kBlock - block_.size());
    block_.append(text.substr(0, n));
    text.remove_prefix(n);
    if (block_.size() == kBlock) {
      submit(false);
      if (auto s = drain(inFlight_ - 1); !s) return s;
    }
  }
  return ok();
}

Status ParallelGzip::finish() {
  if (!failed_) return failed_;
  submit(true);
  if (auto s = drain(0); !s) return s;
  char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
    trailer[4 + i] = static_cast<char>((size_ >> (8 * i)) & 0xff);
  }
  if (auto s = platform::writeAll(fd_.get(), std::string_view(trailer, 8), path_); !s) return s;
  if (auto s = platform::syncFile(fd_.get(), path_); !s) return s;
  if (fd_.close() != 0) return fail(fromErrno(errno, "close {}", path_));
  return ok();
}

}  // namespace pg
