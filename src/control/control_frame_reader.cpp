#include "control/control_frame_reader.h"

#include <algorithm>

#include <fmt/format.h>

namespace danvelo::control {
namespace {
// A read's room: a few packets' worth of small frames. A larger frame grows the buffer for itself.
constexpr size_t kReadRoom = 4096;
}  // namespace

base::Task<ControlResult<>> ControlFrameReader::hold(size_t n, size_t part) {
  while (end_ - begin_ < n) {
    if (buf_.size() - begin_ < std::max(n, kReadRoom)) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
      end_ -= begin_;
      begin_ = 0;
      if (buf_.size() < std::max(n, kReadRoom)) buf_.resize(std::max(n, kReadRoom));
    }
    auto got = co_await stream_.read_into(std::span<uint8_t>(buf_).subspan(end_));
    if (!got) co_return transport_error(got.error());
    if (*got == 0) co_return transport_error(fmt::format("stream finished early after {} of {} bytes", end_ - begin_ - part, n - part));
    end_ += *got;
  }
  co_return ControlResult<>{};
}

base::Task<ControlResult<ControlMessage>> ControlFrameReader::next() {
  if (auto held = co_await hold(kControlHeaderSize, 0); !held) co_return std::unexpected(std::move(held.error()));
  auto header = parse_control_frame_header(std::span<const uint8_t, kControlHeaderSize>(buf_.data() + begin_, kControlHeaderSize));
  if (!header) co_return std::unexpected(std::move(header.error()));
  const size_t whole = kControlHeaderSize + header->length;
  if (auto held = co_await hold(whole, kControlHeaderSize); !held) co_return std::unexpected(std::move(held.error()));
  auto message = decode_control_payload(header->kind, std::span<const uint8_t>(buf_).subspan(begin_ + kControlHeaderSize, header->length));
  begin_ += whole;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buf_.size() > kReadRoom) {  // a large frame's room goes back
      buf_.resize(kReadRoom);
      buf_.shrink_to_fit();
    }
  }
  co_return message;
}

}  // namespace danvelo::control
