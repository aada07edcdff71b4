/*
 * Makes each application handle's service record once, whichever thread asks first.
 */
#include "app/services.hpp"

#include "core/lib.hpp"

namespace tessoray::app {

Services& services(App& app) {
  std::call_once(app.app_services_made, [&app] { app.app_services = std::make_shared<Services>(); });
  return *app.app_services;
}

}  // namespace tessoray::app
