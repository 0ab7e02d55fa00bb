// Lines about remote sources: a few a second per source and a few more for all together, one
// summary a second of what was held back, and a bounded memory however many sources there are.
#include "transport/source_log_limiter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace danvelo::transport {
namespace {
using namespace std::chrono_literals;

TEST(SourceLogLimiter, AFewLinesASecondPerSourceThenOneSummary) {
  SourceLogLimiter limiter;
  const base::Instant t0{std::chrono::seconds(100)};
  size_t passed = 0;
  for (int i = 0; i < 500; ++i) {
    auto a = limiter.admit("10.0.0.9", t0 + std::chrono::microseconds(i));
    EXPECT_FALSE(a.summary);
    passed += a.passed;
  }
  EXPECT_EQ(passed, kSourceLinesPerWindow);
  EXPECT_TRUE(limiter.admit("10.0.0.8", t0).passed) << "each source has its own share";
  EXPECT_FALSE(limiter.admit("10.0.0.9", t0 + 999ms).passed);
  auto next = limiter.admit("10.0.0.9", t0 + 1001ms);
  EXPECT_TRUE(next.passed);
  EXPECT_EQ(next.summary, "event=log_lines_held_back count=498");
  auto after = limiter.admit("10.0.0.9", t0 + 1001ms);
  EXPECT_TRUE(after.passed);
  EXPECT_FALSE(after.summary);
}

// Any number of sources: the memory stays bounded and the lines let through, with the summaries,
// stay within the allowance for all of them together.
TEST(SourceLogLimiter, ManySourcesTogetherGetOneAllowance) {
  SourceLogLimiter limiter(3, 64, 16);
  const base::Instant t0{std::chrono::seconds(100)};
  size_t passed = 0, summaries = 0;
  uint64_t told = 0;
  for (int second = 0; second < 10; ++second)
    for (int i = 0; i < 4000; ++i) {
      auto a = limiter.admit(fmt::format("10.{}.{}.{}", second, i / 250, i % 250), t0 + std::chrono::seconds(second) + std::chrono::microseconds(i));
      passed += a.passed;
      if (a.summary) {
        ++summaries;
        told += std::stoull(a.summary->substr(a.summary->find("count=") + 6));
      }
      EXPECT_LE(limiter.sources(), 64u);
    }
  EXPECT_EQ(passed, 10u * 16);
  EXPECT_EQ(summaries, 9u) << "one a second, after the first";
  EXPECT_EQ(told + passed, 9u * 4000 + 16) << "all but the last second's held-back lines were told";
}

}  // namespace
}  // namespace danvelo::transport
