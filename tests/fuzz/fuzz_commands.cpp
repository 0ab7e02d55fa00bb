// Bridge messages and command arguments: a posted message is read, then its arguments are read
// by rows of every argument kind; each call must be answered exactly once.
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/dispatcher.h"
#include "commands/enumerations.h"
#include "commands/native_bridge.h"

namespace {
using namespace danvelo;
namespace json = base::json;

struct NullApp final : app::AppHandle {
  struct Drop final : base::EventEmitter {
    bool emit(std::string_view, const json::Value&) override { return true; }
  } events_;
  base::EventEmitter& events() override { return events_; }
  void request_exit(int) override {}
};

base::Result<json::Value> any_value(const json::Value& v) { return v; }

commands::Catalogue make_catalogue() {
  using namespace commands;
  Catalogue c;
  auto echo = [](auto... v) { return json::Value::array({answer_value(v)...}); };
  c.add(sync_command("text", echo, arg::Text{"a"}, arg::OptionalText{"b"}, arg::Bool{"c"}));
  c.add(sync_command("numbers", echo, arg::U32{"a"}, arg::I32{"b"}, arg::U64{"c"}, arg::OptionalNumber{"d"}));
  c.add(sync_command("lists", echo, arg::TextList{"a"}, arg::Record<json::Value>{"b", any_value}));
  c.add(sync_command(
      "enums", [](PermissionKind k, PermissionRole r) { return static_cast<int>(k) * 2 + static_cast<int>(r); },
      arg::Enumeration<PermissionKind>{"a"}, arg::Enumeration<PermissionRole>{"b"}));
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const commands::Catalogue catalogue = make_catalogue();
  static NullApp app;
  static runtime::ServiceRegistry services;
  static asio::io_context io;
  static commands::Dispatcher dispatcher(catalogue, app, services, io.get_executor());

  auto request = commands::parse_bridge_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  for (const char* name : {"text", "numbers", "lists", "enums", "missing"}) {
    commands::Call call = request->call;
    call.name = name;
    int answers = 0;
    dispatcher.invoke(std::move(call), [&](commands::Answer a) {
      ++answers;
      (void)json::dump_compact(a.value);
    });
    if (answers != 1) std::abort();
  }
  return 0;
}
