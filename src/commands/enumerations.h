#pragma once
// The argument enumerations that belong to the command layer.
#include <array>
#include <string_view>
#include <utility>

#include "commands/arguments.h"

namespace danvelo::commands {

enum class PermissionKind { InputMonitoring, Accessibility };
enum class PermissionRole { ControlRemote, AcceptControl };

}  // namespace danvelo::commands

namespace danvelo::commands::arg {

template <>
struct EnumNames<PermissionKind> {
  static constexpr std::array<std::pair<std::string_view, PermissionKind>, 2> names{
      {{"input_monitoring", PermissionKind::InputMonitoring}, {"accessibility", PermissionKind::Accessibility}}};
};

template <>
struct EnumNames<PermissionRole> {
  static constexpr std::array<std::pair<std::string_view, PermissionRole>, 2> names{
      {{"control_remote", PermissionRole::ControlRemote}, {"accept_control", PermissionRole::AcceptControl}}};
};

}  // namespace danvelo::commands::arg
