#pragma once
// Input capture on X11. Each capture thread opens its own connection and selects XInput 2.2
// raw events on the root window for every master device; one raw event becomes both the hook
// call and the raw-input report (none for a keystroke the keyboard hook swallowed). An event is the program's own ("tagged") when it comes from
// the XTEST slave and matches the injector's echo queue; other XTEST input is injected by
// someone else and counts as real. Motion of a device whose X/Y valuators are absolute is the
// change of its position (absolute_pointer.h); so is motion whose raw values are positions
// though its device is relative (XTEST's absolute requests, a VNC server's pointer), told by the
// pointer's position after the event (every XTEST event, a device's first ones and large ones). Withholding input is an XIGrabDevice of both masters with
// the raw types in the grab mask; while confined the cursor is warped back and hidden. An
// eventfd wakes the loop for quit requests and changes of suppression or confinement.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/x11/own_event_queue.h"

namespace danvelo::platform::x11 {

class X11CaptureLoop;

class X11Capture final : public CaptureBackend, public std::enable_shared_from_this<X11Capture> {
 public:
  // `display_name` empty: $DISPLAY. Nothing is opened until a loop sets up.
  static std::shared_ptr<X11Capture> create(std::string display_name, OwnEventQueue& echoes);

  uint32_t current_thread_id() override;
  std::unique_ptr<CaptureLoop> create_loop() override;
  base::Status post_quit(uint32_t thread_id) override;
  void suppression_changed(bool suppressed) override;
  void confinement_changed(std::optional<PixelRect> rect) override;

  // What the loops currently enforce (for tests): both masters grabbed.
  bool grabbed() const { return grabbed_.load(); }
  // Takes the named device's X/Y valuators as absolute whatever mode it reports (for tests: a
  // virtual server's devices cannot be switched to absolute mode). Before the loop starts.
  void treat_as_absolute_for_test(std::string device_name);

 private:
  friend class X11CaptureLoop;
  X11Capture(std::string display_name, OwnEventQueue& echoes) : display_name_(std::move(display_name)), echoes_(echoes) {}
  void wake_all_locked();

  std::string display_name_;
  OwnEventQueue& echoes_;
  std::mutex mutex_;
  std::map<uint32_t, X11CaptureLoop*> loops_;
  bool suppressed_ = false;
  std::optional<PixelRect> confinement_;
  uint64_t config_version_ = 0;
  std::atomic<bool> grabbed_{false};
  std::vector<std::string> absolute_for_test_;
};

// Installs an X11 capture backend for `display_name` as the process-wide one.
void install_x11_capture(const std::string& display_name);

}  // namespace danvelo::platform::x11
