// The control frame codec: every refusal text, round trips of every kind, input bodies, key
// conversion, the frame reader's header checks and the buffered reader's cutting of frames.
#include "control/control_codec.h"
#include "control/control_frame_reader.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "net/quic/sim_quic.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::control {
namespace {

using input::HidKey;
using input::InputEvent;
using input::WindowsScanKey;
using Scan = WindowsScanKey;

Bytes be64(uint64_t v) {
  Bytes b;
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes zeros(size_t n) { return Bytes(n, 0); }

std::string refusal(uint8_t kind, const Bytes& payload) {
  auto r = decode_control_payload(kind, payload);
  if (r) return "(decoded)";
  EXPECT_EQ(r.error().kind, ControlError::Kind::Protocol);
  return r.error().text;
}

TEST(ControlCodec, RefusalTexts) {
  const Bytes header16 = zeros(16);
  struct Case {
    uint8_t kind;
    Bytes payload;
    std::string text;
  };
  const Case cases[] = {
      {1, zeros(11), "控制帧负载长度无效"},
      {2, zeros(13), "控制帧负载长度无效"},
      {3, {1, 1, 3}, "控制帧负载长度无效"},
      {3, {1, 1, 4, 0}, "对端运行摘要保留位无效"},
      {3, {1, 1, 3, 1}, "对端运行摘要保留位无效"},
      {3, {0, 1, 3, 0}, "对端平台编码无效"},
      {3, {4, 1, 3, 0}, "对端平台编码无效"},
      {3, {1, 5, 3, 0}, "对端架构编码无效"},
      {3, {1, 0, 3, 0}, "对端架构编码无效"},
      {32, {0}, "控制帧负载长度无效"},
      {33, {0}, "控制帧负载长度无效"},
      {34, zeros(8), "控制帧负载长度无效"},
      {34, cat({{0}, be64(1)}), "输入注入确认通道无效"},
      {34, cat({{3}, be64(1)}), "输入注入确认通道无效"},
      {35, {}, "控制帧负载长度无效"},
      {35, {5}, "指针边缘编码无效"},
      {36, {0}, "指针边缘编码无效"},
      {36, {5}, "指针边缘编码无效"},
      {37, {1}, "控制帧负载长度无效"},
      {38, {1}, "控制帧负载长度无效"},
      {39, {1}, "控制帧负载长度无效"},
      {40, {1}, "控制帧负载长度无效"},
      {41, zeros(12), "未知控制帧类型 41"},
      {41, cat({be64(0), {1}, {0, 0, 0, 0}}), "交接位置或代次无效"},
      {41, cat({be64(1), {1}, {0, 0x0F, 0x42, 0x41}}), "交接位置或代次无效"},
      {41, cat({be64(1), {5}, {0, 0, 0, 0}}), "指针边缘编码无效"},
      {42, zeros(9), "未知控制帧类型 42"},
      {43, zeros(11), "未知控制帧类型 43"},
      {43, cat({be64(1), {2, 0, 0, 0}}), "未知控制帧类型 43"},
      {43, cat({be64(1), {1, 2, 0, 0}}), "未知控制帧类型 43"},
      {43, cat({be64(1), {1, 1, 0, 2}, {'a'}}), "未知控制帧类型 43"},
      {43, cat({be64(1), {1, 0, 0, 3}, {'a', 'b', 'c'}}), "交接确认长度无效"},
      {43, cat({be64(1), {1, 1, 0, 1}, {0xFF}}), "交接错误消息无效"},
      {44, zeros(9), "未知控制帧类型 44"},
      {44, cat({be64(1), {15}, zeros(20)}), "未知控制帧类型 44"},
      {44, cat({be64(1), {22}, zeros(20)}), "未知控制帧类型 44"},
      {44, cat({be64(0), {16}, zeros(1)}), "控制帧负载被截断"},
      {44, cat({be64(0), {16}, zeros(15)}), "控制帧负载被截断"},
      {45, zeros(12), "未知控制帧类型 45"},
      {45, cat({be64(1), {0}, {0, 0, 0, 0}}), "指针边缘编码无效"},
      {45, cat({be64(0), {1}, {0, 0, 0, 0}}), "交接位置或代次无效"},
      {46, zeros(15), "未知控制帧类型 46"},
      {47, zeros(16), "未知控制帧类型 47"},
      {47, cat({be64(1), be64(1), {2}}), "未知控制帧类型 47"},
      {48, zeros(7), "控制帧负载长度无效"},
      {49, zeros(9), "控制帧负载长度无效"},
      {64, {0xC3}, "剪贴板内容不是有效 UTF-8 文本"},
      {80, {0xFF}, "FileOffer 不是有效 UTF-8"},
      {81, {0xED, 0xA0, 0x80}, "FileDelete 不是有效 UTF-8"},
      {0, {}, "未知控制帧类型 0"},
      {4, {}, "未知控制帧类型 4"},
      {22, {}, "未知控制帧类型 22"},
      {50, {}, "未知控制帧类型 50"},
      {65, {}, "未知控制帧类型 65"},
      {83, {}, "未知控制帧类型 83"},
      {200, {}, "未知控制帧类型 200"},
      // Input bodies.
      {16, zeros(19), "控制帧负载被截断"},
      {16, zeros(21), "控制帧负载包含多余数据"},
      {16, cat({header16, {0, 1, 2, 0}}), "布尔字段编码无效"},
      {16, cat({header16, {0, 1, 0, 2}}), "布尔字段编码无效"},
      {17, cat({header16, {5, 0}}), "鼠标按钮编码无效"},
      {17, cat({header16, {0, 2}}), "布尔字段编码无效"},
      {18, zeros(19), "控制帧负载被截断"},
      {20, cat({header16, {0, 7, 0, 0, 1}}), "HID 物理键编码无效"},
      {20, cat({header16, {0, 8, 0, 4, 1}}), "HID 物理键编码无效"},
      {19, cat({header16, {0x01, 0x01}}), "状态同步键数量过多"},
      {19, cat({header16, {0, 1, 0, 0x1E}}), "控制帧负载被截断"},
      {19, cat({header16, {0, 0, 6, 0, 0, 0, 0, 0, 0, 0}}), "状态同步按钮数量过多"},
      {19, cat({header16, {0, 0, 1, 5, 0}}), "鼠标按钮编码无效"},
      {19, cat({header16, {0, 0, 0}}), "控制帧负载被截断"},
      {19, cat({header16, {0, 0, 0, 0, 9}}), "控制帧负载包含多余数据"},
      {21, cat({header16, {0, 1, 0, 12, 0, 0, 0, 0}}), "HID 物理键编码无效"},
      {15, {}, "未知控制帧类型 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.kind, c.payload), c.text) << "kind " << int(c.kind) << " size " << c.payload.size();
}

TEST(ControlCodec, AcceptedEdgesOfTheFormat) {
  auto ok = [](uint8_t kind, const Bytes& p) { return decode_control_payload(kind, p); };
  // Kind 82 ignores its payload.
  EXPECT_EQ(*ok(82, {1, 2, 3}), ControlMessage(msg::FileListRequest{}));
  // Position 1,000,000 is allowed; edge 0 is none.
  EXPECT_EQ(*ok(41, cat({be64(7), {0}, {0, 0x0F, 0x42, 0x40}})), ControlMessage(msg::PointerHandoff{7, std::nullopt, 1'000'000}));
  EXPECT_EQ(*ok(45, cat({be64(7), {4}, {0, 0, 0, 9}})), ControlMessage(msg::ReturnEdge{7, EdgeDirection::Bottom, 9}));
  // HandoffResult: no error, empty error.
  EXPECT_EQ(*ok(43, cat({be64(3), {1, 0, 0, 0}})), ControlMessage(msg::HandoffResult{3, true, std::nullopt}));
  EXPECT_EQ(*ok(43, cat({be64(3), {0, 1, 0, 0}})), ControlMessage(msg::HandoffResult{3, false, std::string()}));
  // LeasedInput with epoch 0 decodes.
  auto leased = ok(44, cat({be64(0), {17}, be64(5), be64(6), {1, 1}}));
  ASSERT_TRUE(leased);
  EXPECT_EQ(*leased, ControlMessage(msg::LeasedInput{0, InputEvent{5, 6, input::PointerButton{input::MouseButton::Right, true}}}));
  // Runtime summary.
  EXPECT_EQ(*ok(3, {1, 1, 3, 0}),
            ControlMessage(PeerRuntimeSummary{true, true, RuntimePlatform::Windows, RuntimeArchitecture::X86_64}));
  EXPECT_EQ(*ok(3, {255, 255, 0, 0}), ControlMessage(PeerRuntimeSummary{false, false, RuntimePlatform::Other, RuntimeArchitecture::Other}));
  // Empty texts.
  EXPECT_EQ(*ok(64, {}), ControlMessage(msg::ClipboardText{""}));
  EXPECT_EQ(*ok(80, {}), ControlMessage(msg::FileOffer{""}));
  EXPECT_EQ(*ok(81, {}), ControlMessage(msg::FileDelete{""}));
  // Lock bytes: bit 7 clear is no lock state, bits 3..6 are ignored.
  const Bytes head = zeros(16);
  auto locks = [&](uint8_t b) { return std::get<input::StateSync>(std::get<msg::UnleasedInput>(*ok(19, cat({head, {0, 0, 0, b}}))).event.payload).locks; };
  EXPECT_EQ(locks(0x07), std::nullopt);
  EXPECT_EQ(locks(0x87), (input::LockState{true, true, true}));
  EXPECT_EQ(locks(0xFF), (input::LockState{true, true, true}));
  EXPECT_EQ(locks(0x82), (input::LockState{false, true, false}));
}

TEST(ControlCodec, EveryKindRoundTrips) {
  input::StateSync sync{{Scan{0x1D, false}, Scan{0x38, true}}, {input::MouseButton::Left, input::MouseButton::Forward},
                        input::LockState{true, false, true}};
  input::StateSync hid_sync{{HidKey{7, 4}, HidKey{12, 0xE2}}, {}, std::nullopt};
  const std::vector<std::pair<ControlMessage, uint8_t>> cases = {
      {msg::Hello{1, 6, 0x1FF}, 1},
      {msg::HelloAck{1, 3, 0x7}, 2},
      {PeerRuntimeSummary{true, false, RuntimePlatform::Linux, RuntimeArchitecture::Arm}, 3},
      {msg::UnleasedInput{{1, 2, input::Key{Scan{0x1E, false}, true}}}, 16},
      {msg::UnleasedInput{{1, 2, input::PointerButton{input::MouseButton::Back, false}}}, 17},
      {msg::UnleasedInput{{1, 2, input::Wheel{-120, 240}}}, 18},
      {msg::UnleasedInput{{1, 2, sync}}, 19},
      {msg::UnleasedInput{{1, 2, input::Key{HidKey{7, 0xE0}, false}}}, 20},
      {msg::UnleasedInput{{1, 2, hid_sync}}, 21},
      {msg::Release{}, 32},
      {msg::ReleaseAck{}, 33},
      {msg::InputAppliedAck{AckChannel::Datagram, 99}, 34},
      {msg::InputAppliedAck{AckChannel::Reliable, 98}, 34},
      {msg::LegacyPointerHandoff{std::nullopt}, 35},
      {msg::LegacyPointerHandoff{EdgeDirection::Top}, 35},
      {msg::LegacyReturnEdge{EdgeDirection::Right}, 36},
      {msg::TrustRevocation{}, 37},
      {msg::TrustRevocationAck{}, 38},
      {msg::Disconnect{}, 39},
      {msg::DisconnectAck{}, 40},
      {msg::PointerHandoff{~0ull, EdgeDirection::Left, 500'000}, 41},
      {msg::HandoffCancel{0}, 42},
      {msg::HandoffResult{5, true, "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_LEASE_CONFLICT"}, 43},
      {msg::HandoffResult{5, false, std::nullopt}, 43},
      {msg::LeasedInput{9, {3, 4, hid_sync}}, 44},
      {msg::LeasedInput{9, {3, 4, input::Key{Scan{0x1C, true}, false}}}, 44},
      {msg::ReturnEdge{2, EdgeDirection::Bottom, 0}, 45},
      {msg::LeaseRenew{2, 3}, 46},
      {msg::LeaseRenewAck{2, 3, true}, 47},
      {msg::Heartbeat{77}, 48},
      {msg::HeartbeatAck{78}, 49},
      {msg::ClipboardText{"剪贴板 text"}, 64},
      {msg::FileOffer{"{\"fileId\":\"x\"}"}, 80},
      {msg::FileDelete{"x"}, 81},
      {msg::FileListRequest{}, 82},
  };
  for (const auto& [m, kind] : cases) {
    auto frame = encode_control_frame(m);
    ASSERT_TRUE(frame) << control_message_name(m) << ": " << frame.error().debug();
    ASSERT_GE(frame->size(), kControlHeaderSize);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 5), (Bytes{'K', 'V', 'C', '1', 1}));
    EXPECT_EQ((*frame)[5], kind) << control_message_name(m);
    std::span<const uint8_t, kControlHeaderSize> head(frame->data(), kControlHeaderSize);
    auto h = parse_control_frame_header(head);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->length, frame->size() - kControlHeaderSize);
    auto back = decode_control_payload(kind, std::span<const uint8_t>(*frame).subspan(kControlHeaderSize));
    ASSERT_TRUE(back) << control_message_name(m) << ": " << back.error().text;
    EXPECT_EQ(*back, m) << control_message_name(m);
  }
  // Byte layout of one typical frame.
  auto hb = encode_control_frame(msg::PointerHandoff{0x0102030405060708, EdgeDirection::Right, 0x0A0B0C0D});
  EXPECT_EQ(*hb, (Bytes{'K', 'V', 'C', '1', 1, 41, 0, 0, 0, 13, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0x0A, 0x0B, 0x0C, 0x0D}));
  auto summary = encode_control_frame(PeerRuntimeSummary{true, true, RuntimePlatform::Windows, RuntimeArchitecture::X86_64});
  EXPECT_EQ(Bytes(summary->begin() + 10, summary->end()), (Bytes{1, 1, 3, 0}));
}

TEST(ControlCodec, EncoderRefusals) {
  auto refused = [](const ControlMessage& m) {
    auto r = encode_control_frame(m);
    return r ? std::string("(encoded)") : r.error().display();
  };
  EXPECT_EQ(refused(msg::UnleasedInput{{1, 1, input::PointerMove{1, 1}}}), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_WRONG_CHANNEL");
  EXPECT_EQ(refused(msg::LeasedInput{1, {1, 1, input::Key{HidKey{7, 0}, true}}}), "ERR_TRANSPORT_CONTROL_FRAME: HID 物理键编码无效");
  EXPECT_EQ(refused(msg::LeasedInput{1, {1, 1, input::Key{HidKey{8, 4}, true}}}), "ERR_TRANSPORT_CONTROL_FRAME: HID 物理键编码无效");
  input::StateSync mixed{{HidKey{7, 4}, Scan{0x1E, false}}, {}, std::nullopt};
  EXPECT_EQ(refused(msg::LeasedInput{1, {1, 1, mixed}}), "ERR_TRANSPORT_CONTROL_FRAME: 状态同步不能混用 HID 与 Windows 扫描码");
  input::StateSync bad_hid{{HidKey{7, 4}, HidKey{12, 0}}, {}, std::nullopt};
  EXPECT_EQ(refused(msg::LeasedInput{1, {1, 1, bad_hid}}), "ERR_TRANSPORT_CONTROL_FRAME: HID 物理键编码无效");
  input::StateSync six{{}, std::vector<input::MouseButton>(6, input::MouseButton::Left), std::nullopt};
  EXPECT_EQ(refused(msg::UnleasedInput{{1, 1, six}}), "ERR_TRANSPORT_CONTROL_FRAME: 状态同步项目过多");
  EXPECT_EQ(refused(msg::ClipboardText{std::string(kMaxControlPayload + 1, 'a')}), "ERR_TRANSPORT_CONTROL_FRAME: 控制帧超过大小限制");
  EXPECT_EQ(refused(msg::FileOffer{std::string(kMaxControlPayload, 'a')}), "(encoded)");
  EXPECT_EQ(refused(msg::HandoffResult{1, true, std::string(65536, 'a')}), "ERR_TRANSPORT_CONTROL_FRAME: 交接错误消息无效");
}

TEST(ControlCodec, StateSyncBounds) {
  input::StateSync full;
  for (uint16_t i = 0; i < 256; ++i) full.pressed_keys.emplace_back(Scan{i, (i & 1) != 0});
  full.pressed_buttons = {input::MouseButton::Left, input::MouseButton::Right, input::MouseButton::Middle, input::MouseButton::Back,
                          input::MouseButton::Forward};
  InputEvent ev{1, 2, full};
  auto body = encode_input_body(ev);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->first, 19);
  EXPECT_EQ(body->second.size(), 16u + 2 + 3 * 256 + 1 + 5 + 1);
  EXPECT_EQ(*decode_input_body(19, body->second), ev);

  full.pressed_keys.emplace_back(Scan{0x1E, false});
  auto over = encode_input_body({1, 2, full});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "状态同步项目过多");
  // A body claiming 257 keys is refused before any key is read.
  Bytes claim = cat({zeros(16), {0x01, 0x01}, zeros(3 * 257 + 2)});
  EXPECT_EQ(decode_input_body(19, claim).error().text, "状态同步键数量过多");

  // No keys: kind 19, and back without keys.
  auto empty = encode_input_body({1, 2, input::StateSync{}});
  EXPECT_EQ(empty->first, 19);
  EXPECT_EQ(*decode_input_body(19, empty->second), (InputEvent{1, 2, input::StateSync{}}));
}

TEST(ControlCodec, ConvertPhysicalKey) {
  using input::Key;
  auto conv = [](const input::InputPayload& p, bool hid) { return convert_physical_key(p, hid); };
  // HID on: scan keys map through the key table; valid HID keys pass.
  EXPECT_EQ(*conv(Key{Scan{0x1E, false}, true}, true), input::InputPayload(Key{HidKey{7, 4}, true}));
  EXPECT_EQ(*conv(Key{HidKey{12, 0xE2}, false}, true), input::InputPayload(Key{HidKey{12, 0xE2}, false}));
  // HID off: HID keys map back; scan keys pass.
  EXPECT_EQ(*conv(Key{HidKey{7, 4}, true}, false), input::InputPayload(Key{Scan{0x1E, false}, true}));
  EXPECT_EQ(*conv(Key{Scan{0x63, true}, true}, false), input::InputPayload(Key{Scan{0x63, true}, true}));
  // Refusals name the key.
  auto r1 = conv(Key{Scan{0x63, true}, true}, true);
  EXPECT_EQ(r1.error().display(), "ERR_TRANSPORT_CONTROL_FRAME: 物理键 WindowsScan { scan_code: 99, extended: true } 无法转换为协商后的键盘编码");
  auto r2 = conv(Key{HidKey{7, 0}, true}, true);
  EXPECT_EQ(r2.error().text, "物理键 Hid { usage_page: 7, usage: 0 } 无法转换为协商后的键盘编码");
  auto r3 = conv(Key{HidKey{7, 0x48}, true}, false);
  EXPECT_EQ(r3.error().text, "物理键 Hid { usage_page: 7, usage: 72 } 无法转换为协商后的键盘编码");
  // StateSync: keys in order, first refusal wins; buttons and locks unchanged.
  input::StateSync s{{Scan{0x1D, false}, Scan{0x1E, false}}, {input::MouseButton::Middle}, input::LockState{true, false, false}};
  auto hs = conv(s, true);
  ASSERT_TRUE(hs);
  EXPECT_EQ(std::get<input::StateSync>(*hs),
            (input::StateSync{{HidKey{7, 0xE0}, HidKey{7, 4}}, {input::MouseButton::Middle}, input::LockState{true, false, false}}));
  s.pressed_keys.emplace_back(Scan{0x63, true});
  s.pressed_keys.emplace_back(Scan{0x00, false});
  EXPECT_EQ(conv(s, true).error().text, "物理键 WindowsScan { scan_code: 99, extended: true } 无法转换为协商后的键盘编码");
  // Pointer payloads pass unchanged.
  EXPECT_EQ(*conv(input::Wheel{1, 2}, true), input::InputPayload(input::Wheel{1, 2}));
  EXPECT_EQ(*conv(input::PointerMove{1, 2}, false), input::InputPayload(input::PointerMove{1, 2}));
}

TEST(ControlCodec, ErrorTexts) {
  EXPECT_EQ(ControlError::transport("x").display(), "ERR_TRANSPORT_CONTROL_TRANSPORT: x");
  EXPECT_EQ(ControlError::protocol("x").display(), "ERR_TRANSPORT_CONTROL_FRAME: x");
  EXPECT_EQ(ControlError::injection("x").display(), "ERR_TRANSPORT_INJECTION: x");
  EXPECT_EQ(ControlError::backpressure().display(), "ERR_TRANSPORT_QUEUE_FULL");
  EXPECT_EQ(ControlError::protocol("a\"b").debug(), "Protocol(\"a\\\"b\")");
  EXPECT_EQ(ControlError::backpressure().debug(), "Backpressure");
}

TEST(ControlCodec, ParseEdgeDirection) {
  using base::json::Value;
  EXPECT_EQ(*parse_edge_direction(Value("left")), EdgeDirection::Left);
  EXPECT_EQ(*parse_edge_direction(Value("bottom")), EdgeDirection::Bottom);
  EXPECT_FALSE(parse_edge_direction(Value("Left")));
  EXPECT_FALSE(parse_edge_direction(Value(1)));
}

TEST(ControlCodec, HeaderChecks) {
  auto header = [](Bytes b) {
    std::span<const uint8_t, kControlHeaderSize> s(b.data(), kControlHeaderSize);
    auto r = parse_control_frame_header(s);
    return r ? std::string("ok") : r.error().text;
  };
  EXPECT_EQ(header({'K', 'V', 'C', '1', 1, 48, 0, 0x20, 0, 0}), "ok");
  EXPECT_EQ(header({'K', 'V', 'C', '1', 1, 48, 0, 0x20, 0, 1}), "控制帧超过大小限制");
  EXPECT_EQ(header({'K', 'V', 'C', '2', 2, 48, 0, 0, 0, 8}), "控制帧魔数无效");
  EXPECT_EQ(header({'K', 'V', 'C', '1', 2, 48, 0, 0, 0, 8}), "不支持的控制帧版本 2");
}

// The reader over an in-memory stream: a whole frame, an oversized header (refused without
// waiting for a payload), and the stream ending early.
[[gnu::noinline]] base::Task<std::shared_ptr<net::quic::Connection>> accept_one(std::shared_ptr<net::quic::Endpoint> e) {
  auto in = co_await e->accept();
  auto conn = co_await in->accept();
  co_return *conn;
}

std::string describe(const ControlResult<ControlMessage>& r) { return r ? std::string(control_message_name(*r)) : r.error().debug(); }

constexpr std::array<uint8_t, 10> kOversized{'K', 'V', 'C', '1', 1, 64, 0, 0x20, 0, 1};
constexpr std::array<uint8_t, 12> kCutShort{'K', 'V', 'C', '1', 1, 48, 0, 0, 0, 8, 1, 2};

base::Task<std::vector<std::string>> reader_scenario(std::shared_ptr<net::quic::Endpoint> s, std::shared_ptr<net::quic::Endpoint> c) {
  auto accepted = base::spawn(co_await asio::this_coro::executor, accept_one(s));
  auto connected = co_await c->connect("127.0.0.1:" + std::to_string(s->local_port()), "x");
  auto joined = co_await accepted.join();
  std::vector<std::string> out;
  if (!connected || !joined) co_return out;
  auto conn = *connected;
  auto peer = *joined;
  auto first = co_await conn->open_bi();
  if (!first) co_return out;
  auto frame = encode_control_frame(msg::Heartbeat{5});
  auto w1 = co_await first->send->write_all(*frame);
  auto in1 = co_await peer->accept_bi();
  if (!w1 || !in1) co_return out;
  auto r1 = co_await read_control_frame(*in1->recv);
  out.push_back(describe(r1));
  auto w2 = co_await first->send->write_all(kOversized);
  auto r2 = co_await read_control_frame(*in1->recv);
  out.push_back(describe(r2));

  auto second = co_await conn->open_bi();
  if (!second) co_return out;
  auto w3 = co_await second->send->write_all(kCutShort);
  (void)second->send->finish();
  auto in2 = co_await peer->accept_bi();
  if (!w2 || !w3 || !in2) co_return out;
  auto r3 = co_await read_control_frame(*in2->recv);
  out.push_back(r3 ? "decoded" : (r3.error().kind == ControlError::Kind::Transport ? "transport" : r3.error().debug()));
  co_return out;
}

TEST(ControlCodec, ReadControlFrame) {
  using namespace net::quic;
  base::Runtime rt{2};
  auto net = std::make_shared<SimNetwork>();
  EndpointConfig cfg;
  cfg.alpn = "ctl/1";
  cfg.transport.keep_alive = std::chrono::milliseconds(0);
  auto server = *sim_endpoint(rt.executor(), cfg, net);
  auto client = *sim_endpoint(rt.executor(), cfg, net);
  auto run = [&](base::Task<std::vector<std::string>> t) { return rt.block_on(std::move(t)); };
  auto result = run(reader_scenario(server, client));
  EXPECT_EQ(result, (std::vector<std::string>{"Heartbeat", "Protocol(\"控制帧超过大小限制\")", "transport"}));
}


// A stream that gives one scripted arrival per read (cut to the room the read offers, the rest
// kept for the next), then the end, or a failure when it is still open: a read the frames did
// not need shows as "read past the arrivals".
class ArrivalStream final : public net::quic::RecvStream {
 public:
  ArrivalStream(std::deque<Bytes> arrivals, bool finished) : arrivals_(std::move(arrivals)), finished_(finished) {}
  int64_t id() const override { return 0; }
  base::Task<base::Result<Bytes>> read_some(size_t max) override {
    ++reads;
    if (arrivals_.empty()) {
      if (finished_) co_return Bytes{};
      co_return base::fail("read past the arrivals");
    }
    Bytes& next = arrivals_.front();
    const size_t n = std::min(max, next.size());
    Bytes out(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.empty()) arrivals_.pop_front();
    co_return out;
  }
  base::Task<base::Status> read_exact(std::span<uint8_t>) override { co_return base::fail("not used"); }
  void stop(uint64_t) override {}
  size_t reads = 0;

 private:
  std::deque<Bytes> arrivals_;
  bool finished_;
};

base::Task<std::vector<std::string>> read_frames(ArrivalStream& stream) {
  ControlFrameReader reader(stream);
  std::vector<std::string> out;
  for (;;) {
    auto m = co_await reader.next();
    out.push_back(describe(m));
    if (!m) co_return out;
  }
}

TEST(ControlFrameReader, CutsFramesAsTheyArrive) {
  const Bytes beat = *encode_control_frame(msg::Heartbeat{5});
  const Bytes ack = *encode_control_frame(msg::HeartbeatAck{5});
  const Bytes big = *encode_control_frame(msg::ClipboardText{std::string(10'000, 'x')});
  auto bytes_of = [](const Bytes& b) {
    std::deque<Bytes> out;
    for (uint8_t v : b) out.push_back({v});
    return out;
  };
  const std::string finished_at_boundary = "Transport(\"stream finished early after 0 of 10 bytes\")";
  struct Case {
    const char* name;
    std::deque<Bytes> arrivals;
    bool finished;
    std::vector<std::string> frames;  // each frame's kind, then how reading ended
    size_t reads;
  };
  const std::vector<Case> cases = {
      {"two frames in one arrival: one read", {cat({beat, ack})}, true, {"Heartbeat", "HeartbeatAck", finished_at_boundary}, 2},
      {"a frame a byte at a time", bytes_of(beat), true, {"Heartbeat", finished_at_boundary}, beat.size() + 1},
      {"a frame and the next one's start", {cat({beat, Bytes(ack.begin(), ack.begin() + 4)}), Bytes(ack.begin() + 4, ack.end())}, true,
       {"Heartbeat", "HeartbeatAck", finished_at_boundary}, 3},
      {"a frame larger than a read's room", {big}, true, {"ClipboardText", finished_at_boundary}, 3},
      {"end inside a header", {Bytes(beat.begin(), beat.begin() + 5)}, true,
       {"Transport(\"stream finished early after 5 of 10 bytes\")"}, 2},
      {"end inside a payload", {Bytes(beat.begin(), beat.begin() + 12)}, true,
       {"Transport(\"stream finished early after 2 of 8 bytes\")"}, 2},
      {"an oversized header is refused without waiting for its payload", {Bytes(kOversized.begin(), kOversized.end())}, false,
       {"Protocol(\"控制帧超过大小限制\")"}, 1},
      {"the stream's failure", {}, false, {"Transport(\"read past the arrivals\")"}, 1},
  };
  base::Runtime rt{1};
  for (const auto& c : cases) {
    ArrivalStream stream(c.arrivals, c.finished);
    EXPECT_EQ(rt.block_on(read_frames(stream)), c.frames) << c.name;
    EXPECT_EQ(stream.reads, c.reads) << c.name;
  }
}

}  // namespace
}  // namespace danvelo::control
