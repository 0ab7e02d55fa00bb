#include "shellnet/feedback.h"

#include <fmt/format.h>

namespace danvelo::shellnet {

std::string feedback_url(const FeedbackConfig& config) {
  if (config.api_base_url.empty()) return {};
  std::string base = config.api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/feedback";
}

bool feedback_content_type_allowed(std::string_view type) {
  if (type == "application/json") return true;
  constexpr std::string_view kMultipart = "multipart/form-data; boundary=";
  if (!type.starts_with(kMultipart)) return false;
  std::string_view boundary = type.substr(kMultipart.size());
  if (boundary.empty() || boundary.size() > 70) return false;
  for (char c : boundary)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

base::Result<HttpResponse> send_feedback(const FeedbackConfig& config, std::string_view content_type, std::string_view body) {
  std::string url = feedback_url(config);
  if (url.empty()) return base::fail(kFeedbackUnavailable);
  if (!feedback_content_type_allowed(content_type)) return base::fail("feedback body of an unexpected type");
  if (body.size() > kMaxFeedbackBody) return base::fail("feedback body too large");
  HttpOptions options{.timeout = config.timeout, .max_body = 1u << 20, .ca_file = config.ca_file};
  auto res = http_post(url, content_type, body, options);
  if (!res) {
    if (res.error().kind == HttpFailure::Timeout) return base::fail("REQUEST_TIMEOUT");
    return base::fail(fmt::format("NETWORK_ERROR: {}", res.error().message));
  }
  return std::move(*res);
}

}  // namespace danvelo::shellnet
