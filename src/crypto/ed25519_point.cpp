#include "crypto/ed25519_point.h"

#include <array>

namespace danvelo::crypto {
namespace {

// Field elements mod p = 2^255 - 19 as four little-endian 64-bit limbs, kept below 2^256.
using Fe = std::array<uint64_t, 4>;
__extension__ typedef unsigned __int128 u128;

constexpr Fe kP{0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL};
constexpr Fe kPMinus2{0xffffffffffffffebULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL};
constexpr Fe kHalfPMinus1{0xfffffffffffffff6ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x3fffffffffffffffULL};
// d = -121665 / 121666 mod p.
constexpr Fe kD{0x75eb4dca135978a3ULL, 0x00700a4d4141d8abULL, 0x8cc740797779e898ULL, 0x52036cee2b6ffe73ULL};
constexpr Fe kOne{1, 0, 0, 0};

// Adds c * 2^256 (= c * 38 mod p) back into r.
Fe fold(Fe r, uint64_t c) {
  while (c) {
    u128 carry = static_cast<u128>(r[0]) + static_cast<u128>(c) * 38;
    r[0] = static_cast<uint64_t>(carry);
    carry >>= 64;
    for (int i = 1; i < 4; ++i) {
      carry += r[i];
      r[i] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    c = static_cast<uint64_t>(carry);
  }
  return r;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r{};
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<u128>(a[i]) + b[i];
    r[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return fold(r, static_cast<uint64_t>(carry));
}

// a - b; a wrap below zero adds 2^256, which is 38 too much mod p.
Fe sub(const Fe& a, const Fe& b) {
  Fe r{};
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  while (borrow) {
    u128 d = static_cast<u128>(r[0]) - 38;
    r[0] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
    for (int i = 1; i < 4 && borrow; ++i) {
      d = static_cast<u128>(r[i]) - 1;
      r[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
  }
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 cur = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(cur);
      carry = cur >> 64;
    }
    t[i + 4] = static_cast<uint64_t>(carry);
  }
  Fe r{};
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<u128>(t[i]) + static_cast<u128>(t[i + 4]) * 38;
    r[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return fold(r, static_cast<uint64_t>(carry));
}

bool less(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

Fe canonical(Fe a) {
  while (!less(a, kP)) a = sub(a, kP);
  return a;
}

Fe power(const Fe& base, const Fe& exponent) {
  Fe r = kOne;
  for (int bit = 255; bit >= 0; --bit) {
    r = mul(r, r);
    if ((exponent[bit / 64] >> (bit % 64)) & 1) r = mul(r, base);
  }
  return r;
}

}  // namespace

bool ed25519_point_decodes(std::span<const uint8_t, 32> encoding) {
  Fe y{};
  for (int i = 0; i < 32; ++i) y[i / 8] |= static_cast<uint64_t>(encoding[i]) << (8 * (i % 8));
  const bool sign = (y[3] >> 63) & 1;
  y[3] &= 0x7fffffffffffffffULL;
  if (!less(y, kP)) return false;
  const Fe yy = mul(y, y);
  const Fe u = sub(yy, kOne);
  const Fe v = add(mul(kD, yy), kOne);
  const Fe xx = canonical(mul(u, power(v, kPMinus2)));
  if (xx == Fe{}) return !sign;
  return canonical(power(xx, kHalfPMinus1)) == kOne;
}

}  // namespace danvelo::crypto
