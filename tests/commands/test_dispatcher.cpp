#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "commands/enumerations.h"
#include "support/recording_app.h"

namespace danvelo::commands {
namespace {
namespace json = base::json;

struct Transport {
  int id = 0;
};

struct Note {
  std::string text;
};
base::Result<Note> read_note(const json::Value& v) {
  auto r = json::StructReader::open(v, "struct Note", std::array<std::string_view, 1>{"text"});
  if (!r) return std::unexpected(r.error());
  auto text = r->required(0, json::as_string);
  if (!text) return std::unexpected(text.error());
  return Note{*text};
}

json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

// Answers collected per call, to check that each call is answered exactly once.
struct Collector {
  std::vector<Answer> answers;
  Reply reply() {
    return [this](Answer a) { answers.push_back(std::move(a)); };
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    auto echo = [](auto v) { return answer_value(v); };
    c_.add(sync_command("open_external_url", echo, arg::Text{"url"}));
    c_.add(sync_command("start_pairing", echo, arg::OptionalText{"pairingCode"}));
    c_.add(sync_command("set_clipboard_sync", [this](bool enabled) { last_bool_ = enabled; }, arg::Bool{"enabled"}));
    c_.add(sync_command("clear_older_transfers", echo, arg::U32{"days"}));
    c_.add(sync_command("take_i32", echo, arg::I32{"dx"}));
    c_.add(sync_command("take_u64", echo, arg::U64{"timestampMicros"}));
    c_.add(sync_command("mark_window_shown", echo, arg::OptionalNumber{"frontendElapsedMs"}));
    c_.add(sync_command("inspect_transfer_paths", echo, arg::TextList{"paths"}));
    c_.add(sync_command("request_macos_permissions", [](PermissionRole r) { return r == PermissionRole::AcceptControl ? "accept" : "control"; },
                        arg::Enumeration<PermissionRole>{"role"}));
    c_.add(sync_command("take_note", [](Note n) { return n.text; }, arg::Record<Note>{"payload", read_note}));
    c_.add(sync_command(
        "send_transport_pointer",
        [this](std::string, int32_t dx, int32_t dy, uint64_t, std::shared_ptr<Transport> t) {
          ++body_runs_;
          return json::Value::array({dx, dy, t->id});
        },
        arg::Text{"sessionId"}, arg::I32{"dx"}, arg::I32{"dy"}, arg::U64{"timestampMicros"}, arg::Service<Transport>{"transport"}));
    c_.add(sync_command("fails", []() -> base::Status { return base::fail("ERR_TEST_BODY: detail"); }));
    c_.add(sync_command("result_value", []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{"a"}; }));
    c_.add(sync_command("throws", []() -> int { throw std::runtime_error("boom"); }));
    c_.add(sync_command("exit_app", [](app::AppHandle* a) { a->request_exit(0); }, arg::AppHandle{}));
  }

  Answer call_with(std::string name, Payload payload) {
    Collector col;
    dispatcher_.invoke(Call{std::move(name), std::move(payload)}, col.reply());
    EXPECT_EQ(col.answers.size(), 1u);
    return col.answers.empty() ? Answer::failure("no answer") : col.answers.front();
  }
  Answer call(std::string name, std::string_view args) { return call_with(std::move(name), Payload(parse(args))); }

  Catalogue c_;
  testing::RecordingApp app_;
  ServiceRegistry services_;
  asio::io_context io_;
  Dispatcher dispatcher_{c_, app_, services_, io_.get_executor()};
  std::optional<bool> last_bool_;
  int body_runs_ = 0;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"Exit_app", "exit_app ", " exit_app", "exit_ap", "exit_app\n", "plugin:exit_app", ""}) {
    Call c{name, json::Value::object()};
    bool reply_called = false;
    Reply r = [&](Answer) { reply_called = true; };
    EXPECT_FALSE(dispatcher_.dispatch_command(c, r)) << name;
    EXPECT_FALSE(reply_called);
    EXPECT_TRUE(r) << "reply left untouched";
    EXPECT_EQ(call(name, "{}").error_text(), std::string("Command ") + name + " not found");
  }
  EXPECT_FALSE(app_.exit_code);
  EXPECT_TRUE(call("exit_app", "{}").ok);
  EXPECT_EQ(app_.exit_code, 0);
}

TEST_F(DispatcherTest, ArgumentKinds) {
  struct Case {
    const char* command;
    const char* args;
    const char* result;  // JSON of a success, or nullptr
    const char* detail;  // the reader's detail of a failure
  };
  const Case cases[] = {
      {"open_external_url", R"({"url":"https://x"})", R"("https://x")", nullptr},
      {"open_external_url", R"({"url":5})", nullptr, "invalid type: integer `5`, expected a string"},
      {"open_external_url", R"({"url":true})", nullptr, "invalid type: boolean `true`, expected a string"},
      {"open_external_url", R"({"url":null})", nullptr, "invalid type: null, expected a string"},
      {"open_external_url", R"({"URL":"https://x"})", nullptr, "command open_external_url missing required key url"},
      {"open_external_url", R"({})", nullptr, "command open_external_url missing required key url"},
      {"open_external_url", R"([])", nullptr, "command open_external_url missing required key url"},
      {"open_external_url", R"(null)", nullptr, "command open_external_url missing required key url"},
      {"start_pairing", R"({"pairingCode":"123"})", R"("123")", nullptr},
      {"start_pairing", R"({"pairingCode":null})", "null", nullptr},
      {"start_pairing", R"({})", "null", nullptr},
      {"start_pairing", R"("text")", "null", nullptr},
      {"start_pairing", R"({"pairingCode":123})", nullptr, "invalid type: integer `123`, expected a string"},
      {"set_clipboard_sync", R"({"enabled":true,"other":1})", "null", nullptr},
      {"set_clipboard_sync", R"({"enabled":"true"})", nullptr, R"(invalid type: string "true", expected a boolean)"},
      {"set_clipboard_sync", R"({"enabled":1})", nullptr, "invalid type: integer `1`, expected a boolean"},
      {"set_clipboard_sync", R"({"enabled":null})", nullptr, "invalid type: null, expected a boolean"},
      {"clear_older_transfers", R"({"days":7})", "7", nullptr},
      {"clear_older_transfers", R"({"days":0})", "0", nullptr},
      {"clear_older_transfers", R"({"days":4294967295})", "4294967295", nullptr},
      {"clear_older_transfers", R"({"days":1.5})", nullptr, "invalid type: floating point `1.5`, expected u32"},
      {"clear_older_transfers", R"({"days":1.0})", nullptr, "invalid type: floating point `1.0`, expected u32"},
      {"clear_older_transfers", R"({"days":-1})", nullptr, "invalid value: integer `-1`, expected u32"},
      {"clear_older_transfers", R"({"days":4294967296})", nullptr, "invalid value: integer `4294967296`, expected u32"},
      {"clear_older_transfers", R"({"days":"7"})", nullptr, R"(invalid type: string "7", expected u32)"},
      {"clear_older_transfers", R"({"days":null})", nullptr, "invalid type: null, expected u32"},
      {"take_i32", R"({"dx":-2147483648})", "-2147483648", nullptr},
      {"take_i32", R"({"dx":2147483647})", "2147483647", nullptr},
      {"take_i32", R"({"dx":2147483648})", nullptr, "invalid value: integer `2147483648`, expected i32"},
      {"take_i32", R"({"dx":-2147483649})", nullptr, "invalid value: integer `-2147483649`, expected i32"},
      {"take_i32", R"({"dx":-0.5})", nullptr, "invalid type: floating point `-0.5`, expected i32"},
      {"take_u64", R"({"timestampMicros":18446744073709551615})", "18446744073709551615", nullptr},
      {"take_u64", R"({"timestampMicros":18446744073709551616})", nullptr, "invalid value: integer `18446744073709551616`, expected u64"},
      {"take_u64", R"({"timestampMicros":-1})", nullptr, "invalid value: integer `-1`, expected u64"},
      {"take_u64", R"({"timestampMicros":[1]})", nullptr, "invalid type: sequence, expected u64"},
      {"mark_window_shown", R"({"frontendElapsedMs":412.37})", "412.37", nullptr},
      {"mark_window_shown", R"({"frontendElapsedMs":12})", "12.0", nullptr},
      {"mark_window_shown", R"({"frontendElapsedMs":100000000000000000000000000000})", "1e+29", nullptr},
      {"mark_window_shown", R"({"frontendElapsedMs":null})", "null", nullptr},
      {"mark_window_shown", R"({})", "null", nullptr},
      {"mark_window_shown", R"({"frontendElapsedMs":"12"})", nullptr, R"(invalid type: string "12", expected f64)"},
      {"inspect_transfer_paths", R"({"paths":["a","b"]})", R"(["a","b"])", nullptr},
      {"inspect_transfer_paths", R"({"paths":[]})", "[]", nullptr},
      {"inspect_transfer_paths", R"({"paths":"a"})", nullptr, R"(invalid type: string "a", expected a sequence)"},
      {"inspect_transfer_paths", R"({"paths":["a",1]})", nullptr, "invalid type: integer `1`, expected a string"},
      {"inspect_transfer_paths", R"({"paths":null})", nullptr, "invalid type: null, expected a sequence"},
      {"request_macos_permissions", R"({"role":"accept_control"})", R"("accept")", nullptr},
      {"request_macos_permissions", R"({"role":"control_remote"})", R"("control")", nullptr},
      {"request_macos_permissions", R"({"role":"Accept_control"})", nullptr, "unknown variant `Accept_control`, expected `control_remote` or `accept_control`"},
      {"request_macos_permissions", R"({"role":1})", nullptr, "invalid type: integer `1`, expected a string"},
      {"request_macos_permissions", R"({})", nullptr, "command request_macos_permissions missing required key role"},
      {"take_note", R"({"payload":{"text":"hi"}})", R"("hi")", nullptr},
      {"take_note", R"({"payload":["hi"]})", R"("hi")", nullptr},
      {"take_note", R"({"payload":{}})", nullptr, "missing field `text`"},
  };
  const char* keys[] = {"url", "pairingCode", "enabled", "days", "dx", "timestampMicros", "frontendElapsedMs", "paths", "role", "payload"};
  for (const auto& c : cases) {
    Answer a = call(c.command, c.args);
    if (c.result) {
      ASSERT_TRUE(a.ok) << c.command << " " << c.args << ": " << a.error_text();
      EXPECT_EQ(json::dump_compact(a.value), c.result) << c.command << " " << c.args;
    } else {
      ASSERT_FALSE(a.ok) << c.command << " " << c.args;
      std::string key;
      for (const char* k : keys)
        if (std::string_view(a.error_text()).find(std::string("`") + k + "`") != std::string::npos) key = k;
      EXPECT_EQ(a.error_text(), argument_error(key, c.command, c.detail)) << c.args;
      EXPECT_TRUE(a.error_text().starts_with("invalid args `" + key + "` for command `" + c.command + "`: ")) << a.error_text();
    }
  }
  EXPECT_EQ(last_bool_, true);
}

TEST_F(DispatcherTest, BytesPayloadIsRefusedForEveryArgument) {
  Answer a = call_with("start_pairing", Payload(Bytes{1, 2, 3}));
  EXPECT_EQ(a.error_text(),
            "invalid args `pairingCode` for command `start_pairing`: command start_pairing expected a value for key pairingCode but the "
            "IPC call used a bytes payload");
  // A command without arguments does not look at the payload.
  EXPECT_TRUE(call_with("exit_app", Payload(Bytes{})).ok);
}

TEST_F(DispatcherTest, ArgumentsInOrderThenServicesFirstFailureWins) {
  struct Case {
    const char* args;
    const char* error;
  };
  const Case before[] = {
      {R"({})", "invalid args `sessionId` for command `send_transport_pointer`: command send_transport_pointer missing required key sessionId"},
      {R"({"sessionId":"s"})", "invalid args `dx` for command `send_transport_pointer`: command send_transport_pointer missing required key dx"},
      {R"({"sessionId":"s","dx":1.5,"dy":"x"})", "invalid args `dx` for command `send_transport_pointer`: invalid type: floating point `1.5`, expected i32"},
      {R"({"sessionId":"s","dx":1,"dy":2})",
       "invalid args `timestampMicros` for command `send_transport_pointer`: command send_transport_pointer missing required key timestampMicros"},
      {R"({"sessionId":"s","dx":1,"dy":2,"timestampMicros":3})",
       "state not managed for field `transport` on command `send_transport_pointer`. You must call `.manage()` before using this command"},
  };
  for (const auto& c : before) EXPECT_EQ(call("send_transport_pointer", c.args).error_text(), c.error) << c.args;
  EXPECT_EQ(body_runs_, 0);

  EXPECT_TRUE(services_.manage(std::make_shared<Transport>(Transport{7})));
  EXPECT_FALSE(services_.manage(std::make_shared<Transport>(Transport{8}))) << "first registration wins";
  EXPECT_EQ(services_.find<Transport>()->id, 7);
  // An argument error still comes before the now present service.
  EXPECT_FALSE(call("send_transport_pointer", R"({"sessionId":"s","dx":1})").ok);
  Answer ok = call("send_transport_pointer", R"({"sessionId":"s","dx":-4,"dy":5,"timestampMicros":3,"extra":null})");
  ASSERT_TRUE(ok.ok) << ok.error_text();
  EXPECT_EQ(json::dump_compact(ok.value), "[-4,5,7]");
  EXPECT_EQ(body_runs_, 1);
}

TEST_F(DispatcherTest, AnswersOfBodies) {
  Answer none = call("set_clipboard_sync", R"({"enabled":false})");
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null()) << "null, not an empty object";
  EXPECT_EQ(call("fails", "{}").error_text(), "ERR_TEST_BODY: detail");
  EXPECT_EQ(json::dump_compact(call("result_value", "{}").value), R"(["a"])");
  EXPECT_EQ(call("throws", "{}").error_text(), "ERR_COMMAND_FAILED: command throws failed: boom");
}

TEST(Catalogue, RefusesRepeatedAndEmptyNames) {
  Catalogue c;
  c.add(sync_command("a", [] { return 1; }));
  c.add(sync_command("a", [] { return 2; }));
  c.add(sync_command("", [] { return 3; }));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.problems(), (std::vector<std::string>{"repeated command `a`", "incomplete row ``"}));
}

// Asynchronous rows answer from a task on the runtime, argument errors included.
TEST(AsyncCommands, AnswerFromTheTask) {
  Catalogue c;
  c.add(async_command("disconnect_transport", [](std::string id, std::shared_ptr<Transport> t) { return id + std::to_string(t->id); },
                      arg::Text{"sessionId"}, arg::Service<Transport>{"transport"}));
  c.add(async_command(
      "stop_remote_control",
      []() -> asio::awaitable<base::Result<int>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        co_return 42;
      }));
  c.add(async_command("run_recovery_probe", []() -> asio::awaitable<void> { co_return; }));
  c.add(async_command("cancel_transfer_download", [] { return false; }));
  testing::RecordingApp app;
  ServiceRegistry services;
  asio::io_context io;
  Dispatcher d(c, app, services, io.get_executor());

  std::vector<std::pair<std::string, Answer>> answers;
  auto collect = [&](std::string tag) { return [&answers, tag](Answer a) { answers.emplace_back(tag, std::move(a)); }; };
  d.invoke(Call{"disconnect_transport", json::Value::object()}, collect("bad-arg"));
  d.invoke(Call{"disconnect_transport", parse(R"({"sessionId":"s"})")}, collect("no-service"));
  d.invoke(Call{"stop_remote_control", json::Value::object()}, collect("timer"));
  d.invoke(Call{"run_recovery_probe", json::Value::object()}, collect("void"));
  d.invoke(Call{"cancel_transfer_download", json::Value::object()}, collect("plain"));
  EXPECT_TRUE(answers.empty()) << "nothing is answered before the runtime runs the tasks";
  io.run();
  ASSERT_EQ(answers.size(), 5u);
  std::map<std::string, Answer> by_tag(answers.begin(), answers.end());
  EXPECT_EQ(by_tag["bad-arg"].error_text(),
            "invalid args `sessionId` for command `disconnect_transport`: command disconnect_transport missing required key sessionId");
  EXPECT_EQ(by_tag["no-service"].error_text(),
            "state not managed for field `transport` on command `disconnect_transport`. You must call `.manage()` before using this command");
  EXPECT_EQ(json::dump_compact(by_tag["timer"].value), "42");
  EXPECT_TRUE(by_tag["void"].value.is_null());
  EXPECT_EQ(json::dump_compact(by_tag["plain"].value), "false");
}

TEST(AsyncCommands, RunOnWorkerThreadsWhileTheCallerGoesOn) {
  Catalogue c;
  std::promise<void> release;
  auto released = release.get_future().share();
  c.add(async_command("save_transfer_file", [released] {
    released.wait();
    return std::string("done");
  }));
  testing::RecordingApp app;
  ServiceRegistry services;
  asio::thread_pool pool(2);
  Dispatcher d(c, app, services, pool.get_executor());
  std::promise<std::pair<std::thread::id, Answer>> answered;
  Call call{"save_transfer_file", json::Value::object()};
  Reply reply = [&](Answer a) { answered.set_value({std::this_thread::get_id(), std::move(a)}); };
  EXPECT_TRUE(d.dispatch_command(call, reply));  // returns while the body waits
  release.set_value();
  auto [thread, answer] = answered.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(answer.value, "done");
  pool.join();
}

}  // namespace
}  // namespace danvelo::commands
