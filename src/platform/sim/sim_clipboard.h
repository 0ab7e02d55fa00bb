#pragma once
// An in-memory clipboard for tests. "Other programs" copy through copy_text/copy_image/copy_png;
// the sequence number can follow a script, or stay 0; writes can be made to fail. It keeps PNG
// files and reports changes only when told to.
#include <deque>
#include <mutex>
#include <optional>

#include "platform/clipboard.h"

namespace danvelo::platform::sim {

class SimClipboard final : public Clipboard {
 public:
  // Another program puts content on the clipboard (each raises the sequence number).
  void copy_text(std::string text);
  void copy_image(RgbaImage image);
  // Another program puts text and an image on the clipboard at once.
  void copy_both(std::string text, RgbaImage image);
  // Another program offers a PNG file (with its pixels, for read_image).
  void copy_png(std::vector<uint8_t> png, RgbaImage pixels);
  void clear();

  // Images are kept as PNG files too (keeps_png, read_png, write_png).
  void set_keeps_png(bool keeps);
  // Changes by "other programs" are reported to the change listener.
  void set_reports_changes(bool reports);

  // The number reported stays 0.
  void set_sequence_always_zero(bool zero);
  // The next changes take these numbers, in order, before counting on from the last one.
  void script_sequence(std::deque<uint64_t> numbers);
  // Writes fail with this text while set.
  void set_write_error(std::optional<std::string> error);
  // Runs after each read (text, image or PNG file), on the reading thread, outside the clipboard's
  // lock: a test may hold a reader there.
  void set_read_hook(std::function<void()> hook);

  std::optional<std::string> text() const;
  std::optional<RgbaImage> image() const;
  std::optional<std::vector<uint8_t>> png() const;
  size_t reads() const;   // read_text + read_image calls
  size_t writes() const;  // successful writes

  uint64_t sequence_number() override;
  base::Result<std::string> read_text() override;
  base::Result<RgbaImage> read_image() override;
  base::Status write_text(std::string_view text) override;
  base::Status write_image(const RgbaImage& image) override;
  bool set_change_listener(std::function<void()> on_change) override;
  bool keeps_png() const override;
  base::Result<std::vector<uint8_t>> read_png() override;
  base::Status write_png(std::span<const uint8_t> png, const RgbaImage& pixels) override;

 private:
  void bump();  // with mutex_ held
  void changed();  // without mutex_ held: tells the listener of another program's change
  void after_read();  // without mutex_ held

  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<RgbaImage> image_;
  std::optional<std::vector<uint8_t>> png_;
  bool keeps_png_ = false;
  bool reports_ = false;
  std::function<void()> listener_;
  std::function<void()> read_hook_;
  uint64_t sequence_ = 0;
  bool zero_ = false;
  std::deque<uint64_t> script_;
  std::optional<std::string> write_error_;
  size_t reads_ = 0;
  size_t writes_ = 0;
};

}  // namespace danvelo::platform::sim
