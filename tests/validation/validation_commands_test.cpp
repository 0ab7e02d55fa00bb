// The validation and remote-control rows through the dispatcher: the service keys, the argument
// reading, and the asynchronous rows answering from their tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/async_pool.h"
#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "support/recording_app.h"
#include "validation/interop_validation.h"

namespace danvelo::commands {
namespace {

class ValidationRows : public ::testing::Test {
 protected:
  Answer call(std::string name, std::string_view args) {
    std::promise<Answer> answer;
    auto got = answer.get_future();
    dispatcher_.invoke(Call{std::move(name), base::json::parse_strict(args).value(), nullptr},
                       [&](Answer a) { answer.set_value(std::move(a)); });
    return got.get();
  }

  testing::RecordingApp app_;
  ServiceRegistry services_;
  base::Runtime rt_{1};
  Catalogue catalogue_ = build_command_catalogue();
  Dispatcher dispatcher_{catalogue_, app_, services_, rt_.executor()};
};

TEST_F(ValidationRows, RowsReachTheValidationState) {
  for (const char* name : {"interop_validation_status", "start_interop_validation", "stop_interop_validation", "interop_validation_report"})
    EXPECT_FALSE(catalogue_.find(name)->async) << name;
  EXPECT_TRUE(catalogue_.find("run_recovery_probe")->async);
  EXPECT_EQ(call("interop_validation_status", "{}").error_text(),
            "state not managed for field `validation` on command `interop_validation_status`. You must call `.manage()` before using "
            "this command");

  validation::ValidationPorts ports;
  ports.hash_executable = [] { return base::Result<std::string>(std::string(64, '0')); };
  services_.manage(validation::init_validation_state(&app_, std::move(ports), std::nullopt));
  const Answer status = call("interop_validation_status", "{}");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["phase"], "idle");
  EXPECT_EQ(call("start_interop_validation", "{}").error_text(),
            "invalid args `sessionId` for command `start_interop_validation`: command start_interop_validation missing required key sessionId");
  EXPECT_EQ(call("start_interop_validation", R"({"sessionId":"abc"})").error_text(), "ERR_VALIDATION_NOT_ACTIVE");
  EXPECT_EQ(call("stop_interop_validation", "{}").value["phase"], "idle");
  EXPECT_EQ(call("interop_validation_report", "{}").value["executableSha256"], std::string(64, '0'));
  EXPECT_EQ(call("run_recovery_probe", R"({"sessionId":"abc"})").error_text(), "ERR_VALIDATION_NOT_CONTROLLING");
}

TEST_F(ValidationRows, SharingControlRowsRunAsTasks) {
  for (const char* name : {"start_remote_control", "stop_remote_control", "arm_remote_edge"}) {
    ASSERT_NE(catalogue_.find(name), nullptr) << name;
    EXPECT_TRUE(catalogue_.find(name)->async) << name;
  }
  EXPECT_EQ(call("start_remote_control", R"({"sessionId":"abc"})").error_text(),
            "state not managed for field `capture` on command `start_remote_control`. You must call `.manage()` before using this command");
  EXPECT_THAT(call("arm_remote_edge", R"({"sessionId":"a","monitorId":"m","direction":"up"})").error_text(),
              ::testing::StartsWith("invalid args `direction` for command `arm_remote_edge`: unknown variant `up`"));
  EXPECT_THAT(call("arm_remote_edge", R"({"sessionId":"a","monitorId":"m","direction":"top"})").error_text(),
              ::testing::StartsWith("state not managed for field `capture`"));
}

}  // namespace
}  // namespace danvelo::commands
