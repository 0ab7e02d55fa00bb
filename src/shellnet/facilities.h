#pragma once
// The shell's own calls from the page, beside the core's commands (names begin "shell_"):
//   shell_app_info        -> {version, updatesAvailable, feedbackAvailable, feedbackUrl, websiteUrl}
//   shell_update_check    -> {version, currentVersion, notes} or null when up to date
//   shell_update_install  -> null once the checked release is verified and installed; meanwhile
//                            "update-download-progress" events {event: "Started", contentLength},
//                            {event: "Progress", chunkLength}, {event: "Finished"}
//   shell_restart         -> null; the program restarts into the installed file
//   shell_feedback_send   {contentType, bodyBase64} -> {status, statusText, contentType, body}
// The page never names an address: the manifest, the package and the feedback endpoint come
// from the build configuration.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_emitter.h"
#include "base/json.h"
#include "base/result.h"
#include "shellnet/feedback.h"
#include "shellnet/updater.h"

namespace danvelo::shellnet {

struct FacilitiesConfig {
  UpdaterConfig updater;
  FeedbackConfig feedback;
  std::string website_url;
};

// The build configuration's addresses and key, with this build's version and program file.
FacilitiesConfig build_facilities_config(std::string current_version, std::string install_path);

inline constexpr const char* kDownloadProgressEvent = "update-download-progress";

class ShellFacilities : public std::enable_shared_from_this<ShellFacilities> {
 public:
  using Reply = std::function<void(base::Result<base::json::Value>)>;

  // `restart` runs on the calling thread after the answer was sent.
  static std::shared_ptr<ShellFacilities> create(FacilitiesConfig config, base::EventEmitter& events, std::function<void()> restart);

  static bool handles(std::string_view name) { return name.starts_with("shell_"); }
  // Answers exactly once, on any thread.
  void invoke(std::string_view name, const base::json::Value& args, Reply reply);

 private:
  ShellFacilities(FacilitiesConfig config, base::EventEmitter& events, std::function<void()> restart)
      : config_(std::move(config)), events_(events), restart_(std::move(restart)) {}
  void check(Reply reply);
  void install(Reply reply);
  void feedback(const base::json::Value& args, Reply reply);

  FacilitiesConfig config_;
  base::EventEmitter& events_;
  std::function<void()> restart_;
  std::mutex mutex_;
  std::optional<UpdateCandidate> candidate_;
  bool installing_ = false;
  bool installed_ = false;
};

}  // namespace danvelo::shellnet
