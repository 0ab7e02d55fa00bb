#pragma once
// The control frames of a stream, read as they arrive: each read takes what the stream holds,
// so frames that came together cost one read, and each frame is cut from that buffer. A header
// is checked before its payload is waited for. The stream's failures, and its end inside a
// frame, are Transport errors.
#include "control/control_codec.h"

namespace danvelo::control {

class ControlFrameReader {
 public:
  explicit ControlFrameReader(net::quic::RecvStream& stream) : stream_(stream) {}
  ControlFrameReader(const ControlFrameReader&) = delete;
  ControlFrameReader& operator=(const ControlFrameReader&) = delete;

  base::Task<ControlResult<ControlMessage>> next();
  // Whether some of a further frame is held already (it came with the frame just given).
  bool holds_more() const { return end_ > begin_; }

 private:
  // Until `n` bytes from the frame's start are held; `part` of them belong to a part already
  // read, and the end of the stream is told against the rest.
  base::Task<ControlResult<>> hold(size_t n, size_t part);

  net::quic::RecvStream& stream_;
  Bytes buf_;
  size_t begin_ = 0;  // the frame's start in buf_
  size_t end_ = 0;    // the end of what is held
};

}  // namespace danvelo::control
