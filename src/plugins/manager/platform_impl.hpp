// What the app gives plugins: events to the pages, the followed streams and their recent
// chat, the OBS link, the app's identity and folders, and the credential store. Services
// of areas that are not part of the program yet refuse with a sentence.
#pragma once
#include <memory>

#include "plugins/runtime/platform.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::plugins {

std::shared_ptr<Platform> make_platform_impl(App& app);

}  // namespace tessoray::plugins
