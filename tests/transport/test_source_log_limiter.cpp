// Lines about one source: a few a second, the held-back count told on the next line, and a
// bounded memory however many sources there are.
#include "transport/source_log_limiter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace danvelo::transport {
namespace {
using namespace std::chrono_literals;

TEST(SourceLogLimiter, AFewLinesASecondThenTheHeldBackCount) {
  SourceLogLimiter limiter;
  const base::Instant t0{std::chrono::seconds(100)};
  std::vector<std::string> passed;
  for (int i = 0; i < 500; ++i)
    if (auto line = limiter.admit("10.0.0.9", fmt::format("refused {}", i), t0 + std::chrono::microseconds(i))) passed.push_back(*line);
  EXPECT_EQ(passed, (std::vector<std::string>{"refused 0", "refused 1", "refused 2"}));
  EXPECT_EQ(limiter.admit("10.0.0.8", "other", t0), "other") << "each source has its own share";
  EXPECT_EQ(limiter.admit("10.0.0.9", "late", t0 + 999ms), std::nullopt);
  EXPECT_EQ(limiter.admit("10.0.0.9", "next", t0 + 1s), "next (498 more suppressed)");
  EXPECT_EQ(limiter.admit("10.0.0.9", "after", t0 + 1s), "after");
}

TEST(SourceLogLimiter, ManySourcesShareOneAllowanceBeyondTheTable) {
  SourceLogLimiter limiter(3, 8);
  const base::Instant t0{std::chrono::seconds(100)};
  size_t passed = 0;
  for (int round = 0; round < 4; ++round)
    for (int i = 0; i < 1000; ++i) passed += limiter.admit(fmt::format("10.0.{}.{}", i / 250, i % 250), "x", t0).has_value();
  EXPECT_EQ(passed, 8u * 3 + 3) << "eight sources of their own, the others together";
  EXPECT_EQ(limiter.sources(), 8u);

  // A second later the table makes room for new sources; what the forgotten ones held back is
  // told by the shared allowance.
  EXPECT_EQ(limiter.admit("10.9.0.1", "fresh", t0 + 1s), "fresh");
  EXPECT_EQ(limiter.sources(), 1u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(limiter.admit(fmt::format("10.9.1.{}", i), "fill", t0 + 1s), "fill");
  EXPECT_EQ(limiter.admit("10.9.2.1", "shared", t0 + 1s), "shared (3973 more suppressed)");
  EXPECT_EQ(limiter.sources(), 8u);
}

}  // namespace
}  // namespace danvelo::transport
