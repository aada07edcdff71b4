// The constant catalog of the permissions a plugin can ask for.
#pragma once
#include <array>
#include <string_view>

namespace tessoray::plugins::manager {

struct PermissionInfo {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  bool sensitive;
};

inline constexpr std::size_t kPermissionCount = 36;
const std::array<PermissionInfo, kPermissionCount>& permission_catalog();

// The row with exactly this id (byte for byte), or nullptr.
const PermissionInfo* find_permission(std::string_view id);

}  // namespace tessoray::plugins::manager
