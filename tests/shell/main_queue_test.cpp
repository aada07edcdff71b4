// Work handed to the windows' thread runs in the order it was handed over, whichever thread
// hands it: the events the pages hear keep the order they were sent in.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/main_queue.hpp"

namespace tessoray::shell {

TEST(ShellMainQueue, WorkRunsInTheOrderItWasQueuedFromAnyThread) {
  GMainContext* ctx = g_main_context_default();
  // This thread runs the context, as the windows' thread does.
  ASSERT_TRUE(g_main_context_acquire(ctx));
  std::vector<std::string> ran;
  std::thread worker([&] { queue_on_main([&] { ran.push_back("from another thread"); }); });
  worker.join();
  queue_on_main([&] { ran.push_back("from the windows' thread"); });
  EXPECT_EQ(ran, std::vector<std::string>{}) << "work ran at once where it was queued";
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"from another thread", "from the windows' thread"}));
  g_main_context_release(ctx);
}

}  // namespace tessoray::shell
