#include "pairing/pairing_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "crypto/random.h"
#include "diagnostics/log.h"
#include "identity/device_id.h"
#include "pairing/pairing_status.h"

namespace danvelo::pairing {

std::string_view session_state_json_name(PairingSessionState s) {
  switch (s) {
    case PairingSessionState::Connecting: return "connecting";
    case PairingSessionState::AwaitingConfirmation: return "awaiting_confirmation";
    case PairingSessionState::LocalConfirmed: return "local_confirmed";
    case PairingSessionState::Paired: return "paired";
    case PairingSessionState::Rejected: return "rejected";
    case PairingSessionState::Failed: return "failed";
    case PairingSessionState::Expired: return "expired";
  }
  return "failed";
}

std::string_view session_state_log_name(PairingSessionState s) {
  switch (s) {
    case PairingSessionState::Connecting: return "Connecting";
    case PairingSessionState::AwaitingConfirmation: return "AwaitingConfirmation";
    case PairingSessionState::LocalConfirmed: return "LocalConfirmed";
    case PairingSessionState::Paired: return "Paired";
    case PairingSessionState::Rejected: return "Rejected";
    case PairingSessionState::Failed: return "Failed";
    case PairingSessionState::Expired: return "Expired";
  }
  return "Failed";
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::store(bool stop) {
  set_.store(stop);
  if (fd_ < 0) return;
  uint64_t value = 1;
  if (stop) {
    (void)!::write(fd_, &value, sizeof value);
  } else {
    (void)!::read(fd_, &value, sizeof value);
  }
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (load()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (fd_ < 0) {
      std::this_thread::sleep_for(std::min(left, kStopFallbackCheck));
      continue;
    }
    pollfd pfd{fd_, POLLIN, 0};
    (void)::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
  }
}

DecisionSender::DecisionSender(std::shared_ptr<decision_detail::Channel> channel) : channel_(std::move(channel)) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
}

DecisionSender::DecisionSender(const DecisionSender& other) : DecisionSender(other.channel_) {}

DecisionSender& DecisionSender::operator=(const DecisionSender& other) {
  if (this != &other) {
    drop();
    channel_ = other.channel_;
    if (channel_) {
      std::lock_guard lock(channel_->mutex);
      ++channel_->senders;
    }
  }
  return *this;
}

DecisionSender::~DecisionSender() { drop(); }

void DecisionSender::drop() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
  }
  channel_.reset();
}

DecisionSender::Outcome DecisionSender::try_send(PairingDecision decision) const {
  if (!channel_) return Outcome::Closed;
  std::lock_guard lock(channel_->mutex);
  if (!channel_->receiver_alive) return Outcome::Closed;
  // The user's reject wins over a confirm the session has not taken yet.
  if (channel_->slot == PairingDecision::Confirm && decision == PairingDecision::Reject) {
    channel_->slot = decision;
    return Outcome::Taken;
  }
  if (channel_->slot) return Outcome::Full;
  channel_->slot = decision;
  return Outcome::Taken;
}

DecisionReceiver& DecisionReceiver::operator=(DecisionReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

DecisionReceiver::~DecisionReceiver() { close(); }

void DecisionReceiver::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->slot.reset();
  }
  channel_.reset();
}

DecisionReceiver::Outcome DecisionReceiver::try_receive(PairingDecision& out) {
  if (!channel_) return Outcome::Disconnected;
  std::lock_guard lock(channel_->mutex);
  if (channel_->slot) {
    out = *channel_->slot;
    channel_->slot.reset();
    return Outcome::Received;
  }
  return channel_->senders == 0 ? Outcome::Disconnected : Outcome::Empty;
}

std::pair<DecisionSender, DecisionReceiver> make_decision_channel() {
  auto channel = std::make_shared<decision_detail::Channel>();
  DecisionSender sender(channel);
  return {std::move(sender), DecisionReceiver(std::move(channel))};
}

PairingService::PairingService(runtime::AppHandle* app_handle, std::shared_ptr<identity::IdentityStore> identity_store,
                               std::shared_ptr<TrustedDeviceStore> store, std::string code, PairingServiceOptions opts)
    : identity(std::move(identity_store)),
      trusted_store(std::move(store)),
      options(opts),
      device_code(std::move(code)),
      app_(app_handle) {}

void PairingService::emit_event(std::string_view name, const base::json::Value& payload) {
  bool queued = true;
  {
    std::lock_guard lock(app_mutex_);
    if (!app_) return;
    queued = app_->events().emit(name, payload);
  }
  if (!queued) diagnostics::log_line(kPairingLogTarget, "status emit_failed error=the event could not be queued");
}

bool PairingService::has_app() const {
  std::lock_guard lock(app_mutex_);
  return app_ != nullptr;
}

void PairingService::set_readiness_observer(std::function<void(bool ready)> observer) {
  std::lock_guard lock(observer_mutex_);
  readiness_observer_ = std::move(observer);
}

void PairingService::set_listener_ready(bool ready) {
  if (listener_ready.exchange(ready) == ready) return;
  std::function<void(bool)> observer;
  {
    std::lock_guard lock(observer_mutex_);
    observer = readiness_observer_;
  }
  if (observer) observer(listener_ready.load());
}

void stop_pairing_service(PairingService& service) {
  service.listener_stop.store(true);
  service.threads.stop_and_join();
  service.set_readiness_observer(nullptr);
  std::lock_guard lock(service.app_mutex_);
  service.app_ = nullptr;
}

PairingServiceHandle make_application_handle(PairingServiceHandle service) {
  PairingService* raw = service.get();
  return PairingServiceHandle(raw, [service = std::move(service)](PairingService* s) mutable {
    stop_pairing_service(*s);
    service.reset();
  });
}

PairingResult<CreatedSession> create_pairing_session(PairingService& service, PairingDirection direction,
                                                     std::optional<std::string> discovery_id,
                                                     std::optional<std::string> source_address) {
  const uint64_t now = service.clock().unix_millis();
  std::string session_id;
  DecisionSender sender;
  DecisionReceiver receiver;
  {
    auto table = service.sessions.lock();
    if (!table) return pairing_fail(PairingError::unavailable("配对会话状态不可用"));
    auto& sessions = **table;
    std::erase_if(sessions, [&](const auto& entry) {
      const auto& s = entry.second;
      const base::json::uint128 created = s.created_at_millis;
      const base::json::uint128 age = created > now ? 0 : now - created;
      return !is_active_state(s.state) && age >= kPairingSessionRetentionMillis;
    });
    while (sessions.size() >= kMaxPairingSessionRecords) {
      auto oldest = sessions.end();
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (is_active_state(it->second.state)) continue;
        if (oldest == sessions.end() || it->second.created_at_millis < oldest->second.created_at_millis) oldest = it;
      }
      if (oldest == sessions.end()) break;
      sessions.erase(oldest);
    }
    size_t active = 0;
    size_t active_incoming = 0;
    bool source_busy = false;
    for (const auto& [id, s] : sessions) {
      if (!is_active_state(s.state)) continue;
      ++active;
      if (s.direction != PairingDirection::Incoming) continue;
      ++active_incoming;
      if (source_address && s.source_address == source_address) source_busy = true;
    }
    const bool incoming = direction == PairingDirection::Incoming;
    if (active >= kMaxActivePairingSessions ||
        (incoming && (active_incoming >= kMaxActivePairingSessions - kReservedOutgoingSlots || source_busy)))
      return pairing_fail(PairingError::unavailable("进行中的配对请求过多，请稍后重试"));
    std::array<uint8_t, 12> bytes{};
    if (auto st = crypto::fill_random(bytes); !st)
      return pairing_fail(PairingError::protocol(fmt::format("无法生成配对会话 ID：{}", st.error())));
    static constexpr char kHex[] = "0123456789abcdef";
    session_id = "pair-";
    for (uint8_t b : bytes) {
      session_id.push_back(kHex[b >> 4]);
      session_id.push_back(kHex[b & 15]);
    }
    auto channel = make_decision_channel();
    sender = std::move(channel.first);
    receiver = std::move(channel.second);
    PairingSession record;
    record.session_id = session_id;
    record.direction = direction;
    record.discovery_id = std::move(discovery_id);
    record.created_at_millis = now;
    record.source_address = std::move(source_address);
    sessions.insert_or_assign(session_id, std::move(record));
  }
  {
    auto registry = service.decisions.lock();
    if (!registry) return pairing_fail(PairingError::unavailable("配对决策通道不可用"));
    (*registry)->insert_or_assign(session_id, std::move(sender));
  }
  emit_pairing_status(service);
  return CreatedSession{std::move(session_id), std::move(receiver)};
}

void release_decision_channel(PairingService& service, std::string_view session_id) {
  std::optional<DecisionSender> dropped;
  auto registry = service.decisions.lock();
  if (!registry) return;
  auto it = (*registry)->find(std::string(session_id));
  if (it == (*registry)->end()) return;
  dropped = std::move(it->second);
  (*registry)->erase(it);
}

std::optional<std::string> listener_error_snapshot(PairingService& service) {
  auto error = service.listener_error.lock();
  if (!error) return std::nullopt;
  return **error;
}

void record_listener_error(PairingService& service, std::string text) {
  diagnostics::log_line(kPairingLogTarget, fmt::format("listener failed error={}", text));
  if (auto error = service.listener_error.lock()) **error = std::move(text);
  service.set_listener_ready(false);
  emit_pairing_status(service);
}

void log_pairing_line(PairingService& service, const std::optional<std::string>& unproven_source, std::string line,
                      bool first_failure) {
  if (unproven_source) {
    const auto now = service.clock().now();
    auto admitted = first_failure ? service.unproven_log.admit_shared(now) : service.unproven_log.admit(*unproven_source, now);
    if (admitted.summary) diagnostics::log_line(kPairingLogTarget, std::move(*admitted.summary));
    if (!admitted.passed) return;
  }
  diagnostics::log_line(kPairingLogTarget, std::move(line));
}

std::optional<std::string> unproven_source_of(const PairingSession& session) {
  if (session.direction != PairingDirection::Incoming || session.state != PairingSessionState::Connecting) return std::nullopt;
  return session.source_address.value_or("");
}

std::string session_log_label(std::string_view session_id) {
  constexpr std::string_view kPrefix = "pair-";
  if (session_id.starts_with(kPrefix) && session_id.size() >= 13) {
    // A cut inside a multi-byte character gives the fallback label.
    const auto is_continuation = [](char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; };
    if (!is_continuation(session_id[5]) && (session_id.size() == 13 || !is_continuation(session_id[13])))
      return std::string(session_id.substr(5, 8));
  }
  return "session";
}

std::string local_device_code(PairingService& service) {
  if (auto code = service.device_code.lock()) return **code;
  std::string fingerprint;
  if (service.identity) {
    if (auto summary = identity::device_identity_summary(*service.identity)) fingerprint = summary->fingerprint;
  }
  return identity::derive_device_code(fingerprint);
}

bool is_pairing_lan_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const uint32_t a = address.to_v4().to_uint();
    const auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x7F000000, 8) ||
           in(0x64400000, 10) || in(0xC6120000, 15);
  }
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return (b[0] & 0xFE) == 0xFC;                            // fc00::/7
}

}  // namespace danvelo::pairing
