// The SDK files in every plugin's folder, brought up to date with the program's.
#include "plugins/manager/manager.hpp"
#include "plugins/manager/scaffold.hpp"

namespace tessoray::plugins::manager {
namespace fs = std::filesystem;

void PluginManager::refresh_sdk_files() {
  std::vector<fs::path> folders;
  {
    std::lock_guard l(mu_);
    for (auto& [id, e] : registry_) folders.push_back(e.folder);
  }
  for (auto& f : folders) scaffold::refresh_sdk(f);
}

}  // namespace tessoray::plugins::manager
