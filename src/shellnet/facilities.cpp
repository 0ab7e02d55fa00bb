#include "shellnet/facilities.h"

#include <sodium.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "shellnet/build_config.h"

namespace danvelo::shellnet {
namespace json = base::json;

FacilitiesConfig build_facilities_config(std::string current_version, std::string install_path) {
  FacilitiesConfig c;
  c.updater.manifest_url = kBuildUpdateManifestUrl;
  c.updater.public_key = kBuildUpdatePublicKey;
  c.updater.current_version = std::move(current_version);
  c.updater.platform = std::string(this_platform());
  c.updater.install_path = std::move(install_path);
  c.feedback.api_base_url = kBuildFeedbackApiBaseUrl;
  c.website_url = kBuildWebsiteUrl;
  return c;
}

std::shared_ptr<ShellFacilities> ShellFacilities::create(FacilitiesConfig config, base::EventEmitter& events, std::function<void()> restart) {
  return std::shared_ptr<ShellFacilities>(new ShellFacilities(std::move(config), events, std::move(restart)));
}

void ShellFacilities::invoke(std::string_view name, const json::Value& args, Reply reply) {
  if (name == "shell_app_info") {
    bool updates = !config_.updater.manifest_url.empty() && !config_.updater.public_key.empty();
    std::string url = feedback_url(config_.feedback);
    reply(json::Value{{"version", config_.updater.current_version},
                      {"updatesAvailable", updates},
                      {"feedbackAvailable", !url.empty()},
                      {"feedbackUrl", url},
                      {"websiteUrl", config_.website_url}});
  } else if (name == "shell_update_check") {
    check(std::move(reply));
  } else if (name == "shell_update_install") {
    install(std::move(reply));
  } else if (name == "shell_restart") {
    {
      std::lock_guard lock(mutex_);
      if (!installed_) return reply(base::fail("no update has been installed"));
    }
    reply(json::Value(nullptr));
    if (restart_) restart_();
  } else if (name == "shell_feedback_send") {
    feedback(args, std::move(reply));
  } else {
    reply(base::fail(fmt::format("Command {} not found", name)));
  }
}

void ShellFacilities::check(Reply reply) {
  std::thread([self = shared_from_this(), reply = std::move(reply)] {
    auto found = check_for_update(self->config_.updater);
    if (!found) return reply(std::unexpected(found.error()));
    std::lock_guard lock(self->mutex_);
    self->candidate_ = *found;
    if (!*found) return reply(json::Value(nullptr));
    reply(json::Value{{"version", (*found)->version}, {"currentVersion", self->config_.updater.current_version}, {"notes", (*found)->notes}});
  }).detach();
}

void ShellFacilities::install(Reply reply) {
  std::optional<UpdateCandidate> candidate;
  {
    std::lock_guard lock(mutex_);
    if (installing_) return reply(base::fail("an update is already being installed"));
    if (!candidate_) return reply(base::fail("no update to install: check for updates first"));
    candidate = candidate_;
    installing_ = true;
  }
  std::thread([self = shared_from_this(), reply = std::move(reply), candidate = std::move(*candidate)] {
    using Clock = std::chrono::steady_clock;
    size_t pending = 0;
    Clock::time_point last{};
    auto flush = [&] {
      if (pending == 0) return;
      self->events_.emit(kDownloadProgressEvent, json::Value{{"event", "Progress"}, {"chunkLength", pending}});
      pending = 0;
      last = Clock::now();
    };
    InstallProgress progress;
    progress.started = [&](std::optional<uint64_t> length) {
      self->events_.emit(kDownloadProgressEvent,
                         json::Value{{"event", "Started"}, {"contentLength", length ? json::Value(*length) : json::Value(nullptr)}});
    };
    progress.chunk = [&](size_t n) {
      pending += n;
      if (Clock::now() - last >= std::chrono::milliseconds(50)) flush();
    };
    progress.finished = [&] {
      flush();
      self->events_.emit(kDownloadProgressEvent, json::Value{{"event", "Finished"}});
    };
    auto done = download_and_install(self->config_.updater, candidate, progress);
    {
      std::lock_guard lock(self->mutex_);
      self->installing_ = false;
      if (done) self->installed_ = true;
    }
    if (!done) return reply(std::unexpected(done.error()));
    reply(json::Value(nullptr));
  }).detach();
}

void ShellFacilities::feedback(const json::Value& args, Reply reply) {
  if (!args.is_object()) return reply(base::fail("invalid args for command `shell_feedback_send`"));
  auto type = args.find("contentType");
  auto body = args.find("bodyBase64");
  if (type == args.end() || !type->is_string() || body == args.end() || !body->is_string())
    return reply(base::fail("invalid args for command `shell_feedback_send`: contentType and bodyBase64 are texts"));
  const std::string& b64 = body->get_ref<const std::string&>();
  std::string bytes(b64.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return reply(base::fail("invalid args `bodyBase64` for command `shell_feedback_send`: not base64"));
  bytes.resize(len);
  std::thread([self = shared_from_this(), reply = std::move(reply), content_type = type->get<std::string>(), bytes = std::move(bytes)] {
    auto res = send_feedback(self->config_.feedback, content_type, bytes);
    if (!res) return reply(std::unexpected(res.error()));
    reply(json::Value{{"status", res->status}, {"statusText", res->reason}, {"contentType", res->content_type}, {"body", res->body}});
  }).detach();
}

}  // namespace danvelo::shellnet
