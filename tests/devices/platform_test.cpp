// Platform operations that plugins share: the overlay server asked for by several plugin
// threads at once.
#include <boost/json.hpp>
#include <thread>

#include "core/state.hpp"
#include "plugins/manager/manager.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
using namespace std::chrono_literals;

TEST(PlatformOverlayServer, TwoThreadsAtOnceStartOneServerAndGetItsAddress) {
  TempDir dir;
  // A port of the system's choosing, so tests can run side by side.
  write_text(dir.path() / "overlay-server.json", R"({"port":0})");
  TestApp t(dir.path());
  auto platform = t.app().state->plugins->platform();
  std::optional<std::string> a, b;
  std::thread one([&] { a = platform->overlay_server(); });
  std::thread two([&] { b = platform->overlay_server(); });
  one.join();
  two.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->starts_with("http://127.0.0.1:")) << *a;
  EXPECT_NE(*a, "http://127.0.0.1:0");
  // Later calls answer the running server.
  EXPECT_EQ(platform->overlay_server(), a);
}

}  // namespace
}  // namespace tessoray::test
