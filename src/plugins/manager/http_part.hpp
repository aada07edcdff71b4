// The plugins' road to the network: one HTTP client for every plugin request, under the
// address guard on every connection, a redirect rule, a time-out and a 2 MB answer cap.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tessoray::plugins::platform {

// The headless runner's test network, set before its app is made: a certificate file
// trusted in place of the system's, fixed addresses for test host names ("host:port:address")
// and one loopback address that counts as public. The program itself never sets it.
struct TestNetwork {
  std::string ca_file;
  std::vector<std::string> resolve;
  std::optional<std::string> public_address;
};
void set_test_network(TestNetwork network);

}  // namespace tessoray::plugins::platform
