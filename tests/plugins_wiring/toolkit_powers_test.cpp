// The toolkit inside the whole core: secrets in the test session's real keyring, and asset
// addresses that the app's own page server, started on demand, serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "powers_fixture.hpp"
#include "sys/secrets.hpp"

namespace tessoray::test {
namespace {

namespace fs = std::filesystem;

// One plain GET over loopback; the whole answer, head and body.
std::string http_get(const std::string& address) {
  const std::string prefix = "http://127.0.0.1:";
  if (!address.starts_with(prefix)) return "not a loopback address: " + address;
  auto rest = address.substr(prefix.size());
  auto slash = rest.find('/');
  auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash)));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(ToolkitPowers, SecretsGoToTheKeyring) {
  PoweredApp w({{"vault", {"storage"}, ""}});
  EXPECT_EQ(w.eval("vault", "tostring(plugin.secret('api-key'))"), "nil");
  w.eval("vault", "plugin.secret('api-key', 's3cr\\u{E9}t')");
  EXPECT_EQ(secrets::get("plugin.vault.api-key"), "s3cr\u00e9t");
  EXPECT_EQ(w.eval("vault", "plugin.secret('api-key')"), "s3cr\u00e9t");
  w.eval("vault", "plugin.secret('api-key', nil)");
  EXPECT_EQ(secrets::get("plugin.vault.api-key"), std::nullopt);
  // The plugin's limit is 4096 characters; what the store itself refuses comes back as its text.
  EXPECT_TRUE(w.raised("vault", "plugin.secret, 'long', string.rep('x', 4096)").starts_with(secrets::kSaveFailurePrefix));
}

TEST(ToolkitPowers, AssetAddressesAreServedByTheAppsPageServer) {
  PoweredApp w({{"clock", {}, ""}});
  // A port of the system's choosing, so that tests run side by side.
  write_text(w.dir.path() / "overlay-server.json", "{\"port\": 0}");
  auto folder = w.dir.path() / "plugins/clock";
  fs::create_directories(folder / "img");
  write_text(folder / "img/logo.PNG", "\x89PNG logo");
  write_text(folder / "img/50% #1?.png", "odd name");
  for (auto [path, bytes] : {std::pair<std::string, std::string>{"img/logo.PNG", "\x89PNG logo"},
                             {"img/50% #1?.png", "odd name"}}) {
    auto address = w.eval("clock", "assets.url('" + path + "')");
    ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
    EXPECT_NE(address.find("/p/clock/img/"), std::string::npos) << address;
    auto answer = http_get(address);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << address << "\n" << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + bytes)) << address;
    EXPECT_NE(answer.find("image/png"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessoray::test
