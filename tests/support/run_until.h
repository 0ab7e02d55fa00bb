#pragma once
// Runs an io_context in short slices until `done` holds or `limit` has passed; what a test waits
// for is an event, and the limit only ends a test that would otherwise hang.
#include <asio/io_context.hpp>

#include <chrono>

namespace danvelo::testing {

template <class F>
bool run_until(asio::io_context& ctx, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace danvelo::testing
