#include "platform/clipboard.h"

#include <mutex>

namespace danvelo::platform {
namespace {

class NoClipboard final : public Clipboard {
 public:
  uint64_t sequence_number() override { return 0; }
  base::Result<std::string> read_text() override { return base::fail("no clipboard"); }
  base::Result<RgbaImage> read_image() override { return base::fail("no clipboard"); }
  base::Status write_text(std::string_view) override { return base::fail("no clipboard"); }
  base::Status write_image(const RgbaImage&) override { return base::fail("no clipboard"); }
};

std::mutex g_mutex;
std::shared_ptr<Clipboard> g_clipboard;

}  // namespace

std::shared_ptr<Clipboard> clipboard() {
  std::lock_guard lock(g_mutex);
  if (!g_clipboard) g_clipboard = std::make_shared<NoClipboard>();
  return g_clipboard;
}

void install_clipboard(std::shared_ptr<Clipboard> backend) {
  std::lock_guard lock(g_mutex);
  g_clipboard = std::move(backend);
}

}  // namespace danvelo::platform
