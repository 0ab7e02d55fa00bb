#include "control/control_codec.h"

#include <fmt/format.h>

#include <cstring>

#include "base/unicode.h"
#include "input/key_mapping.h"

namespace danvelo::control {
namespace {

using input::HidKey;
using input::InputEvent;
using input::InputPayload;
using input::KeyboardKey;
using input::WindowsScanKey;

constexpr const char* kBadLength = "控制帧负载长度无效";
constexpr const char* kTruncated = "控制帧负载被截断";
constexpr const char* kTrailing = "控制帧负载包含多余数据";
constexpr const char* kBadBool = "布尔字段编码无效";
constexpr const char* kBadButton = "鼠标按钮编码无效";
constexpr const char* kBadHid = "HID 物理键编码无效";
constexpr const char* kBadEdge = "指针边缘编码无效";
constexpr const char* kBadHandoff = "交接位置或代次无效";
constexpr const char* kTooLarge = "控制帧超过大小限制";
constexpr size_t kMaxStateKeys = 256;
constexpr size_t kMaxStateButtons = 5;
constexpr uint32_t kMaxPosition = 1'000'000;

std::unexpected<ControlError> unknown_kind(uint8_t kind) { return protocol_error(fmt::format("未知控制帧类型 {}", kind)); }

bool valid_hid(const HidKey& h) { return (h.usage_page == 7 || h.usage_page == 12) && h.usage != 0; }

void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_u64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_text(Bytes& out, const std::string& t) { out.insert(out.end(), t.begin(), t.end()); }

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Reads fields of an input body in order; a field past the end is "truncated".
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  ControlResult<uint8_t> u8() {
    if (!need(1)) return protocol_error(kTruncated);
    return b_[pos_++];
  }
  ControlResult<uint16_t> u16() {
    if (!need(2)) return protocol_error(kTruncated);
    uint16_t v = get_u16(b_.data() + pos_);
    pos_ += 2;
    return v;
  }
  ControlResult<uint64_t> u64() {
    if (!need(8)) return protocol_error(kTruncated);
    uint64_t v = get_u64(b_.data() + pos_);
    pos_ += 8;
    return v;
  }
  ControlResult<bool> boolean() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    if (*v > 1) return protocol_error(kBadBool);
    return *v == 1;
  }
  ControlResult<input::MouseButton> button() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    if (*v > 4) return protocol_error(kBadButton);
    return static_cast<input::MouseButton>(*v);
  }
  ControlResult<HidKey> hid() {
    auto page = u16();
    if (!page) return std::unexpected(page.error());
    auto usage = u16();
    if (!usage) return std::unexpected(usage.error());
    HidKey h{*page, *usage};
    if (!valid_hid(h)) return protocol_error(kBadHid);
    return h;
  }
  ControlResult<WindowsScanKey> scan() {
    auto code = u16();
    if (!code) return std::unexpected(code.error());
    auto ext = boolean();
    if (!ext) return std::unexpected(ext.error());
    return WindowsScanKey{*code, *ext};
  }
  bool at_end() const { return pos_ == b_.size(); }

 private:
  bool need(size_t n) const { return b_.size() - pos_ >= n; }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

#define DV_TRY(var, expr)                                  \
  auto var = (expr);                                       \
  if (!var) return std::unexpected(std::move(var.error()))

uint8_t platform_code(RuntimePlatform p) {
  switch (p) {
    case RuntimePlatform::Windows: return 1;
    case RuntimePlatform::Macos: return 2;
    case RuntimePlatform::Linux: return 3;
    case RuntimePlatform::Other: return 255;
  }
  return 255;
}
uint8_t architecture_code(RuntimeArchitecture a) {
  switch (a) {
    case RuntimeArchitecture::X86_64: return 1;
    case RuntimeArchitecture::Aarch64: return 2;
    case RuntimeArchitecture::X86: return 3;
    case RuntimeArchitecture::Arm: return 4;
    case RuntimeArchitecture::Other: return 255;
  }
  return 255;
}

uint8_t locks_byte(const std::optional<input::LockState>& locks) {
  if (!locks) return 0;
  return static_cast<uint8_t>(0x80 | (locks->caps_lock ? 1 : 0) | (locks->num_lock ? 2 : 0) | (locks->scroll_lock ? 4 : 0));
}

ControlResult<ControlMessage> decode_runtime_summary(std::span<const uint8_t> p) {
  if (p.size() != 4) return protocol_error(kBadLength);
  if (p[2] > 3 || p[3] != 0) return protocol_error("对端运行摘要保留位无效");
  PeerRuntimeSummary s;
  switch (p[0]) {
    case 1: s.platform = RuntimePlatform::Windows; break;
    case 2: s.platform = RuntimePlatform::Macos; break;
    case 3: s.platform = RuntimePlatform::Linux; break;
    case 255: s.platform = RuntimePlatform::Other; break;
    default: return protocol_error("对端平台编码无效");
  }
  switch (p[1]) {
    case 1: s.architecture = RuntimeArchitecture::X86_64; break;
    case 2: s.architecture = RuntimeArchitecture::Aarch64; break;
    case 3: s.architecture = RuntimeArchitecture::X86; break;
    case 4: s.architecture = RuntimeArchitecture::Arm; break;
    case 255: s.architecture = RuntimeArchitecture::Other; break;
    default: return protocol_error("对端架构编码无效");
  }
  s.capture_ready = (p[2] & 1) != 0;
  s.injection_ready = (p[2] & 2) != 0;
  return ControlMessage(s);
}

ControlResult<std::string> utf8_text(std::span<const uint8_t> p, const char* refusal) {
  std::string_view view(reinterpret_cast<const char*>(p.data()), p.size());
  if (!base::is_valid_utf8(view)) return protocol_error(refusal);
  return std::string(view);
}

ControlResult<ControlMessage> decode_handoff_result(std::span<const uint8_t> p) {
  constexpr uint8_t k = kind::kHandoffResult;
  if (p.size() < 12 || p[8] > 1 || p[9] > 1) return unknown_kind(k);
  size_t n = get_u16(p.data() + 10);
  if (p.size() != 12 + n) return unknown_kind(k);
  msg::HandoffResult r{get_u64(p.data()), p[8] == 1, std::nullopt};
  if (p[9] == 0) {
    if (n != 0) return protocol_error("交接确认长度无效");
    return ControlMessage(r);
  }
  DV_TRY(text, utf8_text(p.subspan(12), "交接错误消息无效"));
  r.error = std::move(*text);
  return ControlMessage(std::move(r));
}

// Shared by PointerHandoff (edge may be none) and ReturnEdge (edge required).
struct EdgePosition {
  uint64_t epoch;
  std::optional<EdgeDirection> edge;
  uint32_t position;
};
ControlResult<EdgePosition> decode_edge_position(uint8_t k, std::span<const uint8_t> p, bool edge_required) {
  if (p.size() != 13) return unknown_kind(k);
  EdgePosition e{get_u64(p.data()), std::nullopt, get_u32(p.data() + 9)};
  if (e.epoch == 0 || e.position > kMaxPosition) return protocol_error(kBadHandoff);
  uint8_t code = p[8];
  if (code > 4 || (edge_required && code == 0)) return protocol_error(kBadEdge);
  e.edge = edge_from_wire_code(code);
  return e;
}

template <class M>
ControlResult<ControlMessage> empty_kind(std::span<const uint8_t> p) {
  if (!p.empty()) return protocol_error(kBadLength);
  return ControlMessage(M{});
}

ControlResult<void> append_payload(const ControlMessage& m, Bytes& out, uint8_t& frame_kind);

}  // namespace

uint8_t edge_wire_code(std::optional<EdgeDirection> edge) { return edge ? static_cast<uint8_t>(static_cast<uint8_t>(*edge) + 1) : 0; }

std::optional<EdgeDirection> edge_from_wire_code(uint8_t code) {
  if (code == 0 || code > 4) return std::nullopt;
  return static_cast<EdgeDirection>(code - 1);
}

ControlResult<uint8_t> append_input_body(const InputEvent& event, Bytes& out) {
  const size_t start = out.size();
  auto refuse = [&](const char* text) {
    out.resize(start);
    return protocol_error(text);
  };
  put_u64(out, event.sequence);
  put_u64(out, event.timestamp_micros);
  return std::visit(
      [&](const auto& p) -> ControlResult<uint8_t> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, input::PointerMove>) {
          return refuse("ERR_TRANSPORT_WRONG_CHANNEL");
        } else if constexpr (std::is_same_v<P, input::PointerButton>) {
          put_u8(out, static_cast<uint8_t>(p.button));
          put_u8(out, p.pressed ? 1 : 0);
          return kind::kInputButton;
        } else if constexpr (std::is_same_v<P, input::Wheel>) {
          put_u16(out, static_cast<uint16_t>(p.horizontal));
          put_u16(out, static_cast<uint16_t>(p.vertical));
          return kind::kInputWheel;
        } else if constexpr (std::is_same_v<P, input::Key>) {
          if (const auto* s = std::get_if<WindowsScanKey>(&p.key)) {
            put_u16(out, s->scan_code);
            put_u8(out, s->extended ? 1 : 0);
            put_u8(out, p.pressed ? 1 : 0);
            return kind::kInputKey;
          }
          const auto& h = std::get<HidKey>(p.key);
          if (!valid_hid(h)) return refuse(kBadHid);
          put_u16(out, h.usage_page);
          put_u16(out, h.usage);
          put_u8(out, p.pressed ? 1 : 0);
          return kind::kInputHidKey;
        } else {
          if (p.pressed_keys.size() > kMaxStateKeys || p.pressed_buttons.size() > kMaxStateButtons) return refuse("状态同步项目过多");
          const bool hid = !p.pressed_keys.empty() && std::holds_alternative<HidKey>(p.pressed_keys.front());
          for (const auto& k : p.pressed_keys)
            if (std::holds_alternative<HidKey>(k) != hid) return refuse("状态同步不能混用 HID 与 Windows 扫描码");
          put_u16(out, static_cast<uint16_t>(p.pressed_keys.size()));
          for (const auto& k : p.pressed_keys) {
            if (hid) {
              const auto& h = std::get<HidKey>(k);
              if (!valid_hid(h)) return refuse(kBadHid);
              put_u16(out, h.usage_page);
              put_u16(out, h.usage);
            } else {
              const auto& s = std::get<WindowsScanKey>(k);
              put_u16(out, s.scan_code);
              put_u8(out, s.extended ? 1 : 0);
            }
          }
          put_u8(out, static_cast<uint8_t>(p.pressed_buttons.size()));
          for (auto b : p.pressed_buttons) put_u8(out, static_cast<uint8_t>(b));
          put_u8(out, locks_byte(p.locks));
          return hid ? kind::kInputHidStateSync : kind::kInputStateSync;
        }
      },
      event.payload);
}

ControlResult<std::pair<uint8_t, Bytes>> encode_input_body(const InputEvent& event) {
  Bytes body;
  DV_TRY(k, append_input_body(event, body));
  return std::pair<uint8_t, Bytes>(*k, std::move(body));
}

ControlResult<InputEvent> decode_input_body(uint8_t input_kind, std::span<const uint8_t> body) {
  Cursor c(body);
  InputEvent ev;
  DV_TRY(seq, c.u64());
  DV_TRY(ts, c.u64());
  ev.sequence = *seq;
  ev.timestamp_micros = *ts;
  switch (input_kind) {
    case kind::kInputKey: {
      DV_TRY(key, c.scan());
      DV_TRY(pressed, c.boolean());
      ev.payload = input::Key{*key, *pressed};
      break;
    }
    case kind::kInputButton: {
      DV_TRY(button, c.button());
      DV_TRY(pressed, c.boolean());
      ev.payload = input::PointerButton{*button, *pressed};
      break;
    }
    case kind::kInputWheel: {
      DV_TRY(h, c.u16());
      DV_TRY(v, c.u16());
      ev.payload = input::Wheel{static_cast<int16_t>(*h), static_cast<int16_t>(*v)};
      break;
    }
    case kind::kInputHidKey: {
      DV_TRY(key, c.hid());
      DV_TRY(pressed, c.boolean());
      ev.payload = input::Key{*key, *pressed};
      break;
    }
    case kind::kInputStateSync:
    case kind::kInputHidStateSync: {
      input::StateSync s;
      DV_TRY(count, c.u16());
      if (*count > kMaxStateKeys) return protocol_error("状态同步键数量过多");
      s.pressed_keys.reserve(*count);
      for (uint16_t i = 0; i < *count; ++i) {
        if (input_kind == kind::kInputHidStateSync) {
          DV_TRY(key, c.hid());
          s.pressed_keys.emplace_back(*key);
        } else {
          DV_TRY(key, c.scan());
          s.pressed_keys.emplace_back(*key);
        }
      }
      DV_TRY(buttons, c.u8());
      if (*buttons > kMaxStateButtons) return protocol_error("状态同步按钮数量过多");
      for (uint8_t i = 0; i < *buttons; ++i) {
        DV_TRY(b, c.button());
        s.pressed_buttons.push_back(*b);
      }
      DV_TRY(locks, c.u8());
      if (*locks & 0x80) s.locks = input::LockState{(*locks & 1) != 0, (*locks & 2) != 0, (*locks & 4) != 0};
      ev.payload = std::move(s);
      break;
    }
    default: return unknown_kind(input_kind);
  }
  if (!c.at_end()) return protocol_error(kTrailing);
  return ev;
}

namespace {

ControlResult<void> append_payload(const ControlMessage& m, Bytes& out, uint8_t& frame_kind) {
  return std::visit(
      [&](const auto& v) -> ControlResult<void> {
        using M = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<M, msg::Hello> || std::is_same_v<M, msg::HelloAck>) {
          frame_kind = std::is_same_v<M, msg::Hello> ? kind::kHello : kind::kHelloAck;
          put_u16(out, v.major);
          put_u16(out, v.minor);
          put_u64(out, v.capabilities);
        } else if constexpr (std::is_same_v<M, msg::PeerRuntimeSummary>) {
          frame_kind = kind::kPeerRuntimeSummary;
          put_u8(out, platform_code(v.platform));
          put_u8(out, architecture_code(v.architecture));
          put_u8(out, static_cast<uint8_t>((v.capture_ready ? 1 : 0) | (v.injection_ready ? 2 : 0)));
          put_u8(out, 0);
        } else if constexpr (std::is_same_v<M, msg::UnleasedInput>) {
          DV_TRY(k, append_input_body(v.event, out));
          frame_kind = *k;
        } else if constexpr (std::is_same_v<M, msg::LeasedInput>) {
          frame_kind = kind::kLeasedInput;
          put_u64(out, v.epoch);
          const size_t kind_at = out.size();
          put_u8(out, 0);
          DV_TRY(k, append_input_body(v.event, out));
          out[kind_at] = *k;
        } else if constexpr (std::is_same_v<M, msg::Release>) {
          frame_kind = kind::kRelease;
        } else if constexpr (std::is_same_v<M, msg::ReleaseAck>) {
          frame_kind = kind::kReleaseAck;
        } else if constexpr (std::is_same_v<M, msg::InputAppliedAck>) {
          frame_kind = kind::kInputAppliedAck;
          put_u8(out, v.channel == AckChannel::Reliable ? 1 : 2);
          put_u64(out, v.sequence);
        } else if constexpr (std::is_same_v<M, msg::LegacyPointerHandoff>) {
          frame_kind = kind::kLegacyPointerHandoff;
          put_u8(out, edge_wire_code(v.edge));
        } else if constexpr (std::is_same_v<M, msg::LegacyReturnEdge>) {
          frame_kind = kind::kLegacyReturnEdge;
          put_u8(out, edge_wire_code(v.edge));
        } else if constexpr (std::is_same_v<M, msg::TrustRevocation>) {
          frame_kind = kind::kTrustRevocation;
        } else if constexpr (std::is_same_v<M, msg::TrustRevocationAck>) {
          frame_kind = kind::kTrustRevocationAck;
        } else if constexpr (std::is_same_v<M, msg::Disconnect>) {
          frame_kind = kind::kDisconnect;
        } else if constexpr (std::is_same_v<M, msg::DisconnectAck>) {
          frame_kind = kind::kDisconnectAck;
        } else if constexpr (std::is_same_v<M, msg::PointerHandoff>) {
          frame_kind = kind::kPointerHandoff;
          put_u64(out, v.epoch);
          put_u8(out, edge_wire_code(v.edge));
          put_u32(out, v.position_millionths);
        } else if constexpr (std::is_same_v<M, msg::HandoffCancel>) {
          frame_kind = kind::kHandoffCancel;
          put_u64(out, v.epoch);
        } else if constexpr (std::is_same_v<M, msg::HandoffResult>) {
          frame_kind = kind::kHandoffResult;
          if (v.error && v.error->size() > 0xFFFF) return protocol_error("交接错误消息无效");
          put_u64(out, v.epoch);
          put_u8(out, v.is_handoff ? 1 : 0);
          put_u8(out, v.error ? 1 : 0);
          put_u16(out, static_cast<uint16_t>(v.error ? v.error->size() : 0));
          if (v.error) put_text(out, *v.error);
        } else if constexpr (std::is_same_v<M, msg::ReturnEdge>) {
          frame_kind = kind::kReturnEdge;
          put_u64(out, v.epoch);
          put_u8(out, edge_wire_code(v.edge));
          put_u32(out, v.position_millionths);
        } else if constexpr (std::is_same_v<M, msg::LeaseRenew>) {
          frame_kind = kind::kLeaseRenew;
          put_u64(out, v.epoch);
          put_u64(out, v.sequence);
        } else if constexpr (std::is_same_v<M, msg::LeaseRenewAck>) {
          frame_kind = kind::kLeaseRenewAck;
          put_u64(out, v.epoch);
          put_u64(out, v.sequence);
          put_u8(out, v.renewed ? 1 : 0);
        } else if constexpr (std::is_same_v<M, msg::Heartbeat>) {
          frame_kind = kind::kHeartbeat;
          put_u64(out, v.sequence);
        } else if constexpr (std::is_same_v<M, msg::HeartbeatAck>) {
          frame_kind = kind::kHeartbeatAck;
          put_u64(out, v.sequence);
        } else if constexpr (std::is_same_v<M, msg::ClipboardText> || std::is_same_v<M, msg::FileOffer> ||
                             std::is_same_v<M, msg::FileDelete>) {
          frame_kind = std::is_same_v<M, msg::ClipboardText> ? kind::kClipboardText
                       : std::is_same_v<M, msg::FileOffer>   ? kind::kFileOffer
                                                             : kind::kFileDelete;
          if (v.text.size() > kMaxControlPayload) return protocol_error(kTooLarge);
          put_text(out, v.text);
        } else {
          static_assert(std::is_same_v<M, msg::FileListRequest>);
          frame_kind = kind::kFileListRequest;
        }
        return {};
      },
      m);
}

}  // namespace

ControlResult<Bytes> encode_control_frame(const ControlMessage& message) {
  Bytes out;
  if (const auto* t = std::get_if<msg::ClipboardText>(&message)) out.reserve(kControlHeaderSize + std::min<size_t>(t->text.size(), kMaxControlPayload));
  else if (const auto* f = std::get_if<msg::FileOffer>(&message)) out.reserve(kControlHeaderSize + std::min<size_t>(f->text.size(), kMaxControlPayload));
  else out.reserve(64);
  out.resize(kControlHeaderSize);
  std::copy(kControlMagic.begin(), kControlMagic.end(), out.begin());
  out[4] = kControlFrameVersion;
  uint8_t frame_kind = 0;
  if (auto r = append_payload(message, out, frame_kind); !r) return std::unexpected(std::move(r.error()));
  const size_t length = out.size() - kControlHeaderSize;
  if (length > kMaxControlPayload) return protocol_error(kTooLarge);
  out[5] = frame_kind;
  out[6] = static_cast<uint8_t>(length >> 24);
  out[7] = static_cast<uint8_t>(length >> 16);
  out[8] = static_cast<uint8_t>(length >> 8);
  out[9] = static_cast<uint8_t>(length);
  return out;
}

ControlResult<ControlMessage> decode_control_payload(uint8_t k, std::span<const uint8_t> p) {
  switch (k) {
    case kind::kHello:
    case kind::kHelloAck: {
      if (p.size() != 12) return protocol_error(kBadLength);
      uint16_t major = get_u16(p.data()), minor = get_u16(p.data() + 2);
      uint64_t caps = get_u64(p.data() + 4);
      if (k == kind::kHello) return ControlMessage(msg::Hello{major, minor, caps});
      return ControlMessage(msg::HelloAck{major, minor, caps});
    }
    case kind::kPeerRuntimeSummary: return decode_runtime_summary(p);
    case kind::kInputKey:
    case kind::kInputButton:
    case kind::kInputWheel:
    case kind::kInputStateSync:
    case kind::kInputHidKey:
    case kind::kInputHidStateSync: {
      DV_TRY(ev, decode_input_body(k, p));
      return ControlMessage(msg::UnleasedInput{std::move(*ev)});
    }
    case kind::kRelease: return empty_kind<msg::Release>(p);
    case kind::kReleaseAck: return empty_kind<msg::ReleaseAck>(p);
    case kind::kInputAppliedAck: {
      if (p.size() != 9) return protocol_error(kBadLength);
      if (p[0] != 1 && p[0] != 2) return protocol_error("输入注入确认通道无效");
      return ControlMessage(msg::InputAppliedAck{p[0] == 1 ? AckChannel::Reliable : AckChannel::Datagram, get_u64(p.data() + 1)});
    }
    case kind::kLegacyPointerHandoff: {
      if (p.size() != 1) return protocol_error(kBadLength);
      if (p[0] > 4) return protocol_error(kBadEdge);
      return ControlMessage(msg::LegacyPointerHandoff{edge_from_wire_code(p[0])});
    }
    case kind::kLegacyReturnEdge: {
      if (p.size() != 1) return protocol_error(kBadLength);
      auto edge = edge_from_wire_code(p[0]);
      if (!edge) return protocol_error(kBadEdge);
      return ControlMessage(msg::LegacyReturnEdge{*edge});
    }
    case kind::kTrustRevocation: return empty_kind<msg::TrustRevocation>(p);
    case kind::kTrustRevocationAck: return empty_kind<msg::TrustRevocationAck>(p);
    case kind::kDisconnect: return empty_kind<msg::Disconnect>(p);
    case kind::kDisconnectAck: return empty_kind<msg::DisconnectAck>(p);
    case kind::kPointerHandoff: {
      DV_TRY(e, decode_edge_position(k, p, false));
      return ControlMessage(msg::PointerHandoff{e->epoch, e->edge, e->position});
    }
    case kind::kHandoffCancel:
      if (p.size() != 8) return unknown_kind(k);
      return ControlMessage(msg::HandoffCancel{get_u64(p.data())});
    case kind::kHandoffResult: return decode_handoff_result(p);
    case kind::kLeasedInput: {
      if (p.size() <= 9 || p[8] < kind::kInputKey || p[8] > kind::kInputHidStateSync) return unknown_kind(k);
      DV_TRY(ev, decode_input_body(p[8], p.subspan(9)));
      return ControlMessage(msg::LeasedInput{get_u64(p.data()), std::move(*ev)});
    }
    case kind::kReturnEdge: {
      DV_TRY(e, decode_edge_position(k, p, true));
      return ControlMessage(msg::ReturnEdge{e->epoch, *e->edge, e->position});
    }
    case kind::kLeaseRenew:
      if (p.size() != 16) return unknown_kind(k);
      return ControlMessage(msg::LeaseRenew{get_u64(p.data()), get_u64(p.data() + 8)});
    case kind::kLeaseRenewAck:
      if (p.size() != 17 || p[16] > 1) return unknown_kind(k);
      return ControlMessage(msg::LeaseRenewAck{get_u64(p.data()), get_u64(p.data() + 8), p[16] == 1});
    case kind::kHeartbeat:
    case kind::kHeartbeatAck: {
      if (p.size() != 8) return protocol_error(kBadLength);
      uint64_t seq = get_u64(p.data());
      if (k == kind::kHeartbeat) return ControlMessage(msg::Heartbeat{seq});
      return ControlMessage(msg::HeartbeatAck{seq});
    }
    case kind::kClipboardText: {
      DV_TRY(t, utf8_text(p, "剪贴板内容不是有效 UTF-8 文本"));
      return ControlMessage(msg::ClipboardText{std::move(*t)});
    }
    case kind::kFileOffer: {
      DV_TRY(t, utf8_text(p, "FileOffer 不是有效 UTF-8"));
      return ControlMessage(msg::FileOffer{std::move(*t)});
    }
    case kind::kFileDelete: {
      DV_TRY(t, utf8_text(p, "FileDelete 不是有效 UTF-8"));
      return ControlMessage(msg::FileDelete{std::move(*t)});
    }
    case kind::kFileListRequest: return ControlMessage(msg::FileListRequest{});
    default: return unknown_kind(k);
  }
}

ControlResult<ControlFrameHeader> parse_control_frame_header(std::span<const uint8_t, kControlHeaderSize> b) {
  if (!std::equal(kControlMagic.begin(), kControlMagic.end(), b.begin())) return protocol_error("控制帧魔数无效");
  if (b[4] != kControlFrameVersion) return protocol_error(fmt::format("不支持的控制帧版本 {}", b[4]));
  ControlFrameHeader h{b[4], b[5], get_u32(b.data() + 6)};
  if (h.length > kMaxControlPayload) return protocol_error(kTooLarge);
  return h;
}

base::Task<ControlResult<ControlMessage>> read_control_frame(net::quic::RecvStream& stream) {
  std::array<uint8_t, kControlHeaderSize> head{};
  if (auto r = co_await stream.read_exact(head); !r) co_return transport_error(r.error());
  auto header = parse_control_frame_header(head);
  if (!header) co_return std::unexpected(std::move(header.error()));
  Bytes payload(header->length, 0);
  if (!payload.empty())
    if (auto r = co_await stream.read_exact(payload); !r) co_return transport_error(r.error());
  co_return decode_control_payload(header->kind, payload);
}

ControlResult<input::InputPayload> convert_physical_key(const input::InputPayload& payload, bool use_hid) {
  auto convert = [use_hid](const KeyboardKey& key) -> ControlResult<KeyboardKey> {
    std::optional<KeyboardKey> out;
    if (use_hid) {
      if (const auto* h = std::get_if<HidKey>(&key)) {
        if (valid_hid(*h)) out = *h;
      } else {
        const auto& s = std::get<WindowsScanKey>(key);
        if (auto h2 = input::windows_scan_to_key(s.scan_code, s.extended)) out = *h2;
      }
    } else if (auto s = input::key_to_windows_scan(key)) {
      out = *s;
    }
    if (!out) return protocol_error(fmt::format("物理键 {} 无法转换为协商后的键盘编码", input::key_text(key)));
    return *out;
  };
  if (const auto* k = std::get_if<input::Key>(&payload)) {
    DV_TRY(key, convert(k->key));
    return InputPayload(input::Key{*key, k->pressed});
  }
  if (const auto* s = std::get_if<input::StateSync>(&payload)) {
    input::StateSync out = *s;
    for (auto& key : out.pressed_keys) {
      DV_TRY(converted, convert(key));
      key = *converted;
    }
    return InputPayload(std::move(out));
  }
  return payload;
}

base::Result<EdgeDirection> parse_edge_direction(const base::json::Value& v) {
  static constexpr std::string_view names[] = {"left", "right", "top", "bottom"};
  if (!v.is_string()) return base::fail(base::json::invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  for (uint8_t i = 0; i < 4; ++i)
    if (text == names[i]) return static_cast<EdgeDirection>(i);
  return base::fail(base::json::unknown_variant(text, names));
}

const char* control_message_name(const ControlMessage& m) {
  static constexpr const char* names[] = {"Hello",        "HelloAck",         "PeerRuntimeSummary", "UnleasedInput",  "Release",
                                          "ReleaseAck",   "InputAppliedAck",  "LegacyPointerHandoff", "LegacyReturnEdge",
                                          "TrustRevocation", "TrustRevocationAck", "Disconnect",    "DisconnectAck",
                                          "PointerHandoff", "HandoffCancel",  "HandoffResult",      "LeasedInput",    "ReturnEdge",
                                          "LeaseRenew",   "LeaseRenewAck",    "Heartbeat",          "HeartbeatAck",   "ClipboardText",
                                          "FileOffer",    "FileDelete",       "FileListRequest"};
  static_assert(std::size(names) == std::variant_size_v<ControlMessage>);
  return names[m.index()];
}

const input::InputEvent* input_event_of(const ControlMessage& m) {
  if (const auto* u = std::get_if<msg::UnleasedInput>(&m)) return &u->event;
  if (const auto* l = std::get_if<msg::LeasedInput>(&m)) return &l->event;
  return nullptr;
}

bool carries_state_snapshot(const ControlMessage& m) {
  const auto* ev = input_event_of(m);
  return ev && std::holds_alternative<input::StateSync>(ev->payload);
}

}  // namespace danvelo::control
