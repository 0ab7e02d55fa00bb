// The sharing, topology and capture rows through the dispatcher.
#include <gmock/gmock.h>

#include <future>

#include "app/runtime_status.h"
#include "base/async_pool.h"
#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "input/capture_service.h"
#include "pairing/pairing_service.h"
#include "pairing/trusted_store.h"
#include "sharing/topology.h"
#include "sharing/sharing_startup.h"
#include "sharing_test_fixture.h"

namespace danvelo::sharing::testing {
namespace {

using ::testing::HasSubstr;

class SharingRows : public SharingFixture {
 public:
  void SetUp() override {
    SharingFixture::SetUp();
    ASSERT_TRUE(services_.manage(service_));
    ASSERT_TRUE(services_.manage(start_topology_service(ctx_.get_executor(), &app_, service_, false)));
    store_ = *pairing::load_trusted_store(dir_.path());
    ASSERT_TRUE(services_.manage(std::make_shared<pairing::PairingService>(&app_, nullptr, store_, "123456789",
                                                                           pairing::PairingServiceOptions{})));
    ASSERT_TRUE(services_.manage(std::make_shared<app::PermissionStateStore>(&app_)));
    ASSERT_TRUE(services_.manage(input::new_capture_service()));
  }
  void TearDown() override {
    rt_.reset();
    SharingFixture::TearDown();
  }
  commands::Answer call(std::string name, std::string_view args) {
    std::promise<commands::Answer> answer;
    auto got = answer.get_future();
    dispatcher_.invoke(commands::Call{std::move(name), base::json::parse_strict(args).value(), nullptr},
                       [&](commands::Answer a) { answer.set_value(std::move(a)); });
    // The async rows run on the runtime; their layout task runs on the sharing executor.
    while (got.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) run();
    return got.get();
  }

  runtime::ServiceRegistry services_;
  std::shared_ptr<pairing::TrustedDeviceStore> store_;
  std::unique_ptr<base::Runtime> rt_ = std::make_unique<base::Runtime>(1);
  commands::Catalogue catalogue_ = commands::build_command_catalogue();
  commands::Dispatcher dispatcher_{catalogue_, app_, services_, rt_->executor()};
};

TEST_F(SharingRows, LayoutRows) {
  // Removing every peer needs no trust, no permission and no capture.
  auto empty = call("configure_sharing_layout", R"({"layout":{"revision":1,"placements":[]}})");
  ASSERT_TRUE(empty.ok) << empty.error_text();
  EXPECT_EQ(empty.value["layoutRevision"], 1);
  EXPECT_EQ(call("configure_sharing_layout", R"({"layout":{"revision":2,"placements":[{"deviceId":")" + kPeerA +
                                                 R"(","direction":"left","order":0}]}})")
                .error_text(),
            "ERR_LAYOUT_UNTRUSTED_DEVICE");
  EXPECT_EQ(call("configure_sharing_layout", R"({"layout":{"revision":0,"placements":[]}})").error_text(),
            "ERR_LAYOUT_INVALID_REVISION");
  EXPECT_THAT(call("configure_sharing_layout", R"({"layout":{"revision":2,"placements":[],"x":1}})").error_text(),
              HasSubstr("layout"));
  auto status = call("sharing_status", "{}");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["phase"], "local");
  (**service_->last_error.lock()) = "ERR_X";
  auto cleared = call("clear_sharing_error", "{}");
  EXPECT_TRUE(cleared.value["lastError"].is_null());
  auto topology = call("display_topology", "{}");
  ASSERT_TRUE(topology.ok) << topology.error_text();
  EXPECT_EQ(topology.value["monitors"][0]["width"], 1920);
}

TEST_F(SharingRows, CaptureRows) {
  auto status = call("capture_status", "{}");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["running"], false);
  EXPECT_EQ(status.value["emergencyHotkey"], "Esc \u00d7 3");
  EXPECT_EQ(call("set_input_loopback", R"({"enabled":true})").error_text(), "start input capture before enabling local loopback");
  auto stopped = call("stop_input_capture", "{}");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
}

}  // namespace
}  // namespace danvelo::sharing::testing

namespace danvelo::sharing::testing {
namespace {

TEST(SharingStartup, TheStepsInstallTheSinkAndRegisterAGuardedService) {
  asio::io_context ctx;
  app::SetupOptions setup;
  use_sharing_services(setup, ctx.get_executor());
  ::danvelo::testing::RecordingApp app;
  auto pending = setup.steps.start_sharing_service(nullptr, app);
  ASSERT_TRUE(pending);
  auto capture = input::new_capture_service();
  ASSERT_TRUE(setup.steps.install_capture_sink(capture, pending));
  EXPECT_NE(capture->sink->get(), nullptr);
  std::weak_ptr<SharingService> service;
  {
    runtime::ServiceRegistry registry;
    setup.steps.register_sharing_service(pending, registry);
    auto found = registry.find<SharingService>();
    ASSERT_TRUE(found);
    service = std::shared_ptr<SharingService>(found, found.get());
    EXPECT_EQ(capture->sink->get()->forward_pointer_motion(1, 1), base::Status{});
    pending.reset();
  }
  // The last registered copy gone: the guard ran and the service is released.
  EXPECT_TRUE(service.expired());
  EXPECT_EQ(capture->sink->get()->forward_pointer_motion(1, 1).error(), "ERR_SHARING_STOPPED");
}

}  // namespace
}  // namespace danvelo::sharing::testing
