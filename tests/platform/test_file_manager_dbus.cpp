// The file manager's ShowItems request over a private session bus with a stand-in file manager.
#include "platform/linux/file_manager_dbus.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace danvelo::platform {
namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/></method>"
    "</interface></node>";

// A private bus daemon for this test process only.
class PrivateBus {
 public:
  PrivateBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string prog = "/usr/bin/dbus-daemon", a1 = "--session", a2 = "--nofork", a3 = "--print-address";
    char* argv[] = {prog.data(), a1.data(), a2.data(), a3.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Serves ShowItems on its own thread and main context, recording the URIs it was given.
class StandInFileManager {
 public:
  explicit StandInFileManager(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      bus_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
      bool ok = bus_ != nullptr;
      if (ok) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {&StandInFileManager::on_call, nullptr, nullptr, {}};
        ok = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this, nullptr,
                                               nullptr) != 0;
        g_dbus_node_info_unref(node);
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ok = ok && r;
        if (r) g_variant_unref(r);
      }
      ready.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ok_ = started.get();
  }
  ~StandInFileManager() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<std::string> uris() {
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<StandInFileManager*>(self);
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &iter, &startup);
    const gchar* uri;
    {
      std::lock_guard lock(me->mutex_);
      while (g_variant_iter_next(iter, "&s", &uri)) me->uris_.emplace_back(uri);
    }
    g_variant_iter_free(iter);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<std::string> uris_;
};

TEST(FileManagerDbus, ShowItemsCarriesTheFileUri) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
  {
    StandInFileManager manager(bus.address());
    ASSERT_TRUE(manager.ok());
    EXPECT_EQ(show_items_over_dbus("/tmp/with space/a#b;c.txt"), ShowItemsOutcome::kShown);
    EXPECT_EQ(manager.uris(), std::vector<std::string>{"file:///tmp/with%20space/a%23b%3Bc.txt"});
  }
  // Nobody owns the name any more: the caller falls back to opening the folder.
  EXPECT_EQ(show_items_over_dbus("/tmp/x"), ShowItemsOutcome::kNoManager);
}

}  // namespace
}  // namespace danvelo::platform
