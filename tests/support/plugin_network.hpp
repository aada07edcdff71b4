// The tests' and benches' network for the plugins' HTTP requests on the whole core: a
// certificate file trusted in place of the system's, fixed addresses for test host names
// ("host:port:address") and one loopback address that counts as public at each connection.
// Set before the app is made; apps made while none is set use the system's network.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tessoray::test {

struct TestNetwork {
  std::string ca_file;
  std::vector<std::string> resolve;
  std::optional<std::string> public_address;
};

// None: the system's network again.
void set_plugin_network(std::optional<TestNetwork> network);

}  // namespace tessoray::test
