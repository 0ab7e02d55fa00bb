// The updater and the feedback upload against an HTTPS server on 127.0.0.1 (test CA, test key).
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "shellnet/facilities.h"
#include "shellnet/feedback.h"
#include "shellnet/support.h"
#include "shellnet/updater.h"

namespace danvelo::shellnet {
namespace {
namespace fs = std::filesystem;
namespace json = base::json;

fs::path data_dir() { return fs::path(std::getenv("DANVELO_SOURCE_DIR")) / "tests/shellnet/data"; }

struct Route {
  unsigned status = 200;
  std::string type = "application/octet-stream";
  std::string body;
  bool hang = false;  // never answers
};

// An HTTPS server on 127.0.0.1 with the test CA's certificate, on its own thread and loop.
class TestServer {
 public:
  TestServer() {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return port_ != 0 || failed_; });
  }
  ~TestServer() {
    g_main_context_invoke(context_, [](gpointer p) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(p));
      return G_SOURCE_REMOVE;
    }, main_loop_);
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
  void route(std::string path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(r);
  }
  // The last request body and content type received.
  std::pair<std::string, std::string> last_post() {
    std::lock_guard lock(mutex_);
    return {last_type_, last_body_};
  }
  bool failed() const { return failed_; }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<TestServer*>(data);
    std::lock_guard lock(self->mutex_);
    if (g_strcmp0(soup_server_message_get_method(msg), "POST") == 0) {
      SoupMessageBody* body = soup_server_message_get_request_body(msg);
      GBytes* bytes = soup_message_body_flatten(body);
      gsize n = 0;
      const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
      self->last_body_.assign(p ? p : "", n);
      g_bytes_unref(bytes);
      const char* type = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Content-Type");
      self->last_type_ = type ? type : "";
    }
    auto it = self->routes_.find(path);
    if (it == self->routes_.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    if (it->second.hang) {
      soup_server_message_pause(msg);
      return;
    }
    soup_server_message_set_status(msg, it->second.status, nullptr);
    soup_server_message_set_response(msg, it->second.type.c_str(), SOUP_MEMORY_COPY, it->second.body.data(), it->second.body.size());
  }

  void loop() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    main_loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_files((data_dir() / "server-cert.pem").c_str(), (data_dir() / "server-key.pem").c_str(), &error);
    SoupServer* server = cert ? soup_server_new("tls-certificate", cert, nullptr) : nullptr;
    if (server) {
      soup_server_add_handler(server, nullptr, handle, this, nullptr);
      if (!soup_server_listen_local(server, 0, static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS), &error)) {
        g_object_unref(server);
        server = nullptr;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (server) {
        GSList* uris = soup_server_get_uris(server);
        port_ = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      } else {
        failed_ = true;
        ADD_FAILURE() << "test server: " << (error ? error->message : "unknown");
      }
    }
    cv_.notify_all();
    if (error) g_error_free(error);
    if (server) g_main_loop_run(main_loop_);
    if (server) {
      soup_server_disconnect(server);
      g_object_unref(server);
    }
    if (cert) g_object_unref(cert);
    g_main_loop_unref(main_loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* main_loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint16_t port_ = 0;
  bool failed_ = false;
  std::map<std::string, Route> routes_;
  std::string last_type_, last_body_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    dir_ = fs::temp_directory_path() / fmt::format("danvelo-updater-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "danvelo") << "old program";
    config_.manifest_url = server_.url("/manifest.json");
    config_.public_key = key_.public_key_text();
    config_.current_version = "2.10.1";
    config_.platform = "linux-x86_64";
    config_.install_path = (dir_ / "danvelo").string();
    config_.ca_file = (data_dir() / "test-ca.pem").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void publish(std::string_view version, std::string_view platform, std::string_view signature, uint64_t size, std::string package_path = "/pkg") {
    json::Value m{{"version", version},
                  {"notes", "fixes"},
                  {"platforms", {{std::string(platform), {{"url", server_.url(package_path)}, {"size", size}, {"signature", signature}}}}}};
    server_.route("/manifest.json", Route{200, "application/json", json::dump_compact(m)});
  }

  TestServer server_;
  testing::TestKey key_{0x42};
  fs::path dir_;
  UpdaterConfig config_;
};

TEST_F(UpdaterTest, InstallsOnlyAVerifiedPackage) {
  const std::string package = std::string("new program ") + std::string(200000, 'x');
  const std::string good_comment = "timestamp:1 version:2.11.0 platform:linux-x86_64";
  testing::TestKey wrong_id(0x43);
  std::string tampered = package;
  tampered[100] ^= 1;
  struct Case {
    const char* name;
    std::string served;        // the package bytes the server sends
    std::string signature;     // the manifest's signature text
    uint64_t size;             // the manifest's size
    unsigned status;
    std::string error;         // empty: installs
  } cases[] = {
      {"good package", package, key_.sign(package, good_comment), package.size(), 200, ""},
      {"tampered byte", tampered, key_.sign(package, good_comment), package.size(), 200, "signature verification failed"},
      {"wrong key id", package, wrong_id.sign(package, good_comment), package.size(), 200, "does not match the trusted key"},
      {"bad trusted comment", package, key_.sign(package, "timestamp:1 version:2.10.9 platform:linux-x86_64"), package.size(), 200,
       "trusted comment does not name version 2.11.0"},
      {"truncated download", package.substr(0, package.size() - 10), key_.sign(package, good_comment), package.size(), 200,
       "the download has 200002 bytes, the release manifest announced 200012"},
      {"HTTP 404", "", key_.sign(package, good_comment), package.size(), 404, "download failed: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "danvelo", std::ios::trunc) << "old program";
    publish("2.11.0", "linux-x86_64", c.signature, c.size);
    server_.route("/pkg", Route{c.status, "application/octet-stream", c.served});
    auto found = check_for_update(config_);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "2.11.0");
    uint64_t announced = 0, received = 0;
    bool finished = false;
    InstallProgress progress{[&](std::optional<uint64_t> n) { announced = n.value_or(0); }, [&](size_t n) { received += n; }, [&] { finished = true; }};
    auto done = download_and_install(config_, **found, progress);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_file(dir_ / "danvelo"), package);
      struct stat st {};
      ASSERT_EQ(stat((dir_ / "danvelo").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      EXPECT_EQ(announced, package.size());
      EXPECT_EQ(received, package.size());
      EXPECT_TRUE(finished);
    } else {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
      EXPECT_EQ(read_file(dir_ / "danvelo"), "old program");
    }
    // Nothing is left beside the program file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
}

TEST_F(UpdaterTest, ChecksVersionPlatformAndManifest) {
  std::string sig = key_.sign("p", "version:2.10.1 platform:linux-x86_64");
  for (const char* version : {"2.10.1", "2.9.30", "1.0"}) {
    publish(version, "linux-x86_64", sig, 1);
    auto found = check_for_update(config_);
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
  }
  publish("2.11.0", "linux-aarch64-only", sig, 1);
  EXPECT_EQ(check_for_update(config_).error(), kNoReleaseForPlatform);
  server_.route("/manifest.json", Route{404, "text/plain", "missing"});
  EXPECT_NE(check_for_update(config_).error().find("HTTP 404"), std::string::npos);
  server_.route("/manifest.json", Route{200, "application/json", "{\"version\":"});
  EXPECT_NE(check_for_update(config_).error().find("malformed release manifest"), std::string::npos);

  // A server the build's roots do not trust, an address without TLS, and no configuration.
  publish("2.11.0", "linux-x86_64", sig, 1);
  UpdaterConfig untrusted = config_;
  untrusted.ca_file.clear();
  EXPECT_FALSE(check_for_update(untrusted));
  UpdaterConfig plain = config_;
  plain.manifest_url = "http://127.0.0.1:1/manifest.json";
  EXPECT_EQ(check_for_update(plain).error(), "only HTTPS addresses are used");
  UpdaterConfig none = config_;
  none.manifest_url.clear();
  EXPECT_EQ(check_for_update(none).error(), kUpdatesUnavailable);
}

TEST_F(UpdaterTest, SendsFeedbackWithinItsTimeLimit) {
  FeedbackConfig config{server_.url("/base/"), (data_dir() / "test-ca.pem").string(), std::chrono::seconds(20)};
  EXPECT_EQ(feedback_url(config), server_.url("/base/api/feedback"));
  server_.route("/base/api/feedback", Route{200, "application/json", R"({"ok":true})"});
  auto sent = send_feedback(config, "application/json", R"({"content":"hello"})");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->status, 200u);
  EXPECT_EQ(sent->body, R"({"ok":true})");
  EXPECT_EQ(server_.last_post(), std::make_pair(std::string("application/json"), std::string(R"({"content":"hello"})")));

  server_.route("/base/api/feedback", Route{500, "application/json", R"({"error":"down"})"});
  sent = send_feedback(config, "multipart/form-data; boundary=----danvelo1", "--x--");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 500u);
  EXPECT_EQ(sent->reason, "Internal Server Error");

  server_.route("/base/api/feedback", Route{.hang = true});
  FeedbackConfig short_limit = config;
  short_limit.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(send_feedback(short_limit, "application/json", "{}").error(), "REQUEST_TIMEOUT");
  FeedbackConfig refused{"https://127.0.0.1:1", config.ca_file, config.timeout};
  EXPECT_TRUE(send_feedback(refused, "application/json", "{}").error().starts_with("NETWORK_ERROR: "));
  EXPECT_EQ(send_feedback(FeedbackConfig{}, "application/json", "{}").error(), kFeedbackUnavailable);
  for (const char* type : {"text/html", "multipart/form-data; boundary=a\r\nX: y", "multipart/form-data; boundary="})
    EXPECT_FALSE(send_feedback(config, type, "{}")) << type;
}

// The shell's calls: check, install with progress events, restart only after an install.
class Events final : public base::EventEmitter {
 public:
  bool emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(name), payload);
    return true;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json::Value>> seen;
};

base::Result<json::Value> call(ShellFacilities& f, std::string_view name, json::Value args = json::Value::object()) {
  std::promise<base::Result<json::Value>> promise;
  f.invoke(name, args, [&](base::Result<json::Value> r) { promise.set_value(std::move(r)); });
  return promise.get_future().get();
}

TEST_F(UpdaterTest, ShellCallsRunTheWholeFlow) {
  const std::string package(300000, 'p');
  publish("2.11.0", "linux-x86_64", key_.sign(package, "version:2.11.0 platform:linux-x86_64"), package.size());
  server_.route("/pkg", Route{200, "application/octet-stream", package});
  Events events;
  int restarts = 0;
  FacilitiesConfig config{config_, FeedbackConfig{}, ""};
  auto f = ShellFacilities::create(config, events, [&] { ++restarts; });

  auto info = call(*f, "shell_app_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (json::Value{{"version", "2.10.1"}, {"updatesAvailable", true}, {"feedbackAvailable", false}, {"feedbackUrl", ""}, {"websiteUrl", ""}}));
  EXPECT_EQ(call(*f, "shell_update_install").error(), "no update to install: check for updates first");
  EXPECT_EQ(call(*f, "shell_restart").error(), "no update has been installed");
  auto found = call(*f, "shell_update_check");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["version"], "2.11.0");
  auto installed = call(*f, "shell_update_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(dir_ / "danvelo"), package);
  {
    std::lock_guard lock(events.mutex);
    ASSERT_GE(events.seen.size(), 3u);
    EXPECT_EQ(events.seen.front().second, (json::Value{{"event", "Started"}, {"contentLength", package.size()}}));
    EXPECT_EQ(events.seen.back().second, (json::Value{{"event", "Finished"}}));
    uint64_t sum = 0;
    for (const auto& [name, p] : events.seen) {
      EXPECT_EQ(name, kDownloadProgressEvent);
      if (p["event"] == "Progress") sum += p["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(sum, package.size());
  }
  ASSERT_TRUE(call(*f, "shell_restart"));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(call(*f, "shell_feedback_send", json::Value{{"contentType", "application/json"}, {"bodyBase64", "e30="}}).error(), kFeedbackUnavailable);
  EXPECT_FALSE(call(*f, "shell_feedback_send", json::Value{{"contentType", "application/json"}, {"bodyBase64", "%%%"}}));
  EXPECT_FALSE(call(*f, "shell_nothing"));
}

}  // namespace
}  // namespace danvelo::shellnet
