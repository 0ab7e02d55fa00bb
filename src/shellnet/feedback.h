#pragma once
// The feedback upload: one POST to {api_base_url}/api/feedback with the body the page built,
// within 15 s. Failures read "REQUEST_TIMEOUT", "NETWORK_ERROR: <detail>" or another text.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shellnet/http_client.h"

namespace danvelo::shellnet {

inline constexpr std::chrono::milliseconds kFeedbackTimeout{15000};
inline constexpr size_t kMaxFeedbackBody = 8u << 20;
inline constexpr const char* kFeedbackUnavailable = "feedback is not available in this build";

struct FeedbackConfig {
  std::string api_base_url;  // empty: not available in this build
  std::string ca_file;
  std::chrono::milliseconds timeout = kFeedbackTimeout;
};

// The upload address, or empty when none is configured.
std::string feedback_url(const FeedbackConfig& config);

// Only JSON and multipart form bodies are sent.
bool feedback_content_type_allowed(std::string_view content_type);

base::Result<HttpResponse> send_feedback(const FeedbackConfig& config, std::string_view content_type, std::string_view body);

}  // namespace danvelo::shellnet
