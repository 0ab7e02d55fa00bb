#include "runtime/language.h"

#include <atomic>

namespace danvelo::runtime {
namespace {
std::atomic<uint8_t> g_language{0};
}  // namespace

uint8_t desktop_language() { return g_language.load(std::memory_order_relaxed); }
void set_desktop_language_flag(uint8_t value) { g_language.store(value, std::memory_order_relaxed); }

}  // namespace danvelo::runtime
