#pragma once
// A receive stream over a fixed buffer, for fuzz targets that feed peer bytes to a stream reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/async_task.h"
#include "base/result.h"
#include "net/quic/quic.h"

namespace danvelo::fuzzing {

// Reading past the end fails like a finished stream.
class BufferStream final : public net::quic::RecvStream {
 public:
  explicit BufferStream(std::span<const uint8_t> data) : data_(data) {}
  int64_t id() const override { return 0; }
  base::Task<base::Result<net::quic::Bytes>> read_some(size_t max) override {
    size_t n = std::min(max, data_.size() - pos_);
    net::quic::Bytes out(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    co_return out;
  }
  base::Task<base::Status> read_exact(std::span<uint8_t> out) override {
    if (data_.size() - pos_ < out.size()) co_return base::fail("stream finished early");
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    co_return base::ok();
  }
  void stop(uint64_t) override {}

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace danvelo::fuzzing
