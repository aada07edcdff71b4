// The headless runner: the whole core without a display, driven by JSON lines on stdin.
//
//   in:  {"id":1,"cmd":"settings_get","args":{},"window":"main"}
//        {"id":2,"cmd":"sound_write","bytes":"<base64>","headers":{"x-name":"a.mp3"}}
//        {"advance_ms":1300}   moves the virtual clock (with --virtual-clock)
//        {"wait_ms":500}       waits in real time for events still due
//        {"await":1}           holds the next lines until answer 1 is out
//        {"await_event":"update://state","count":2}   ... until that event came twice
//        {"second_start":["tessoray","tessoray://auth/callback?..."]}
//   out: {"id":1,"ok":true,"result":...} | {"id":1,"ok":false,"error":"..."}
//        {"id":2,"ok":true,"bytes":"<base64>"}
//        {"event":"boot://status","target":"splash","payload":...}
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/lib.hpp"
#include "plugins/api/address.hpp"
#include "plugins/manager/http_part.hpp"
#include "plugins/manager/platform_parts.hpp"
#include "shell/headless/runner.hpp"
#include "shell/locale.hpp"

using namespace tessoray;

namespace {

// The plugins' test network of --test-ca, --test-host and --test-public-address: a certificate
// to trust, test host names on loopback, and the one loopback address that counts as public at
// each connection. Set before the app is made, and only from the command line.
struct TestNetwork {
  std::string ca_file;
  std::vector<std::string> resolve;
  std::optional<std::string> public_address;
};
std::optional<TestNetwork> g_test_network;

void fill_test_network(App& app, plugins::PlatformParts& parts) {
  if (!g_test_network) return;
  auto network = plugins::platform::system_network();
  network.ca_file = g_test_network->ca_file;
  network.resolve = g_test_network->resolve;
  network.allow_address = [public_address = g_test_network->public_address](std::string_view address) {
    return (public_address && address == *public_address) || plugins::api::public_ip(address);
  };
  parts.http_request = plugins::platform::plugin_http(app, std::move(network));
}

[[maybe_unused]] const bool registered = plugins::register_platform_override("test-network", fill_test_network);

}  // namespace


int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts(TESSORAY_VERSION);
    return 0;
  }
  // The locale as the GTK shell leaves it: the desktop's language, numbers the C way.
  shell::take_desktop_locale();
  runner::Options opts;
  opts.argv.assign(argv, argv + argc);
  // The plugins' test network, taken out before the other options are read: a certificate
  // to trust, test host names on loopback, and the one loopback address that counts as public.
  TestNetwork net;
  bool test_network = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--test-ca" && has_value) net.ca_file = argv[++i];
    else if (a == "--test-host" && has_value) net.resolve.emplace_back(argv[++i]);
    else if (a == "--test-public-address" && has_value) net.public_address = argv[++i];
    else {
      rest.push_back(argv[i]);
      continue;
    }
    test_network = true;
  }
  if (test_network) g_test_network = std::move(net);
  if (auto err = runner::parse_options(static_cast<int>(rest.size()), rest.data(), opts); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  return runner::run(opts, std::cin, std::cout);
}
