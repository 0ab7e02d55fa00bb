// The "KVD1" datagram: encoding, the validation table, the sequence rule and the error texts.
#include <gtest/gtest.h>

#include "control/pointer_datagram.h"

namespace danvelo::control {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes datagram(uint64_t seq, int32_t dx, int32_t dy, uint64_t epoch = 9) {
  auto a = encode_pointer_datagram({seq, 1234, dx, dy, epoch});
  return Bytes(a.begin(), a.end());
}

TEST(PointerDatagram, EncodingIsBigEndianAtFixedOffsets) {
  auto a = encode_pointer_datagram({0x0102030405060708, 0x1112131415161718, -2, 262144, 0x2122232425262728});
  Bytes expected = {'K', 'V', 'D', '1', 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                    0xff, 0xff, 0xff, 0xfe, 0x00, 0x04, 0x00, 0x00, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
  EXPECT_EQ(Bytes(a.begin(), a.end()), expected);
  PointerSequenceState st;
  auto d = validate_pointer_datagram(st, a);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(**d, (DecodedPointerDatagram{0x2122232425262728, 0x0102030405060708, 0x1112131415161718, -2, 262144}));
}

TEST(PointerDatagram, ValidationTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // null: accepted
  };
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes good = datagram(1, 5, -5);
  Bytes long_one = good;
  long_one.push_back(0);
  const std::vector<Case> cases = {
      {"37 bytes", Bytes(good.begin(), good.end() - 1), "鼠标 Datagram 长度无效"},
      {"39 bytes", long_one, "鼠标 Datagram 长度无效"},
      {"empty", {}, "鼠标 Datagram 长度无效"},
      {"magic", with(good, 3, '2'), "鼠标 Datagram 头无效"},
      {"version 1", with(good, 4, 1), "鼠标 Datagram 头无效"},
      {"kind 2", with(good, 5, 2), "鼠标 Datagram 头无效"},
      {"dx 262145", datagram(1, 262145, 0), "合并鼠标位移超出允许范围"},
      {"dy -262145", datagram(1, 0, -262145), "合并鼠标位移超出允许范围"},
      {"dx int min", datagram(1, INT32_MIN, 0), "合并鼠标位移超出允许范围"},
      {"dx -262144", datagram(1, -262144, 262144), nullptr},
      {"epoch 0 still decodes", datagram(1, 1, 1, 0), nullptr},
  };
  for (const auto& c : cases) {
    PointerSequenceState st;
    auto r = validate_pointer_datagram(st, c.bytes);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), DatagramError::protocol(c.error)) << c.name;
      EXPECT_FALSE(st.last_accepted) << c.name;
    } else {
      ASSERT_TRUE(r && *r) << c.name;
      EXPECT_EQ(st.last_accepted, 1u) << c.name;
    }
  }
}

TEST(PointerDatagram, StaleAndDuplicateSequencesYieldNone) {
  PointerSequenceState st;
  ASSERT_TRUE(*validate_pointer_datagram(st, datagram(10, 1, 0)));
  for (uint64_t seq : {10u, 9u, 0u}) {
    auto r = validate_pointer_datagram(st, datagram(seq, 1, 0));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << seq;
  }
  auto r = validate_pointer_datagram(st, datagram(12, 1, 0));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(st.last_accepted, 12u);
  // A failed check after acceptance leaves the state alone.
  EXPECT_FALSE(validate_pointer_datagram(st, datagram(13, 300000, 0)));
  EXPECT_EQ(st.last_accepted, 12u);
  // The first datagram may carry any sequence, even 0.
  PointerSequenceState fresh;
  EXPECT_TRUE(*validate_pointer_datagram(fresh, datagram(0, 1, 0)));
}

TEST(PointerDatagram, ErrorTextAndDebugForms) {
  EXPECT_EQ(datagram_error_text(DatagramError::protocol("x")), "ERR_TRANSPORT_DATAGRAM_INVALID: x");
  EXPECT_EQ(datagram_error_text(DatagramError::transport("x")), "ERR_TRANSPORT_DATAGRAM: x");
  EXPECT_EQ(datagram_error_text(DatagramError::injection("x")), "ERR_TRANSPORT_POINTER_INJECT: x");
  EXPECT_EQ(datagram_error_debug(DatagramError::injection("Pacer 已停止")), "Injection(\"Pacer 已停止\")");
  EXPECT_EQ(datagram_error_debug(DatagramError::transport("a\"b\\c")), "Transport(\"a\\\"b\\\\c\")");
  EXPECT_EQ(datagram_result_debug(std::unexpected(DatagramError::protocol("p"))), "Err(Protocol(\"p\"))");
  EXPECT_EQ(datagram_result_debug({}), "Ok(())");
}

TEST(PointerDatagram, TimestampsCountFromTheFirstStamp) {
  reset_pointer_time_base_for_test();
  base::Instant t0(std::chrono::seconds(100));
  EXPECT_EQ(pointer_timestamp_micros(t0), 0u);
  EXPECT_EQ(pointer_timestamp_micros(t0 + std::chrono::nanoseconds(2'000'001'999)), 2'000'001u);
  EXPECT_EQ(pointer_timestamp_micros(t0 - std::chrono::seconds(1)), 0u);
  reset_pointer_time_base_for_test();
}

}  // namespace
}  // namespace danvelo::control
