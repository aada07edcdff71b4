/*
 * Feeds JSON lines to the runner and matches answers to commands by id, with an unknown command
 * and a line that isn't JSON among them.
 */
#include <boost/json.hpp>

#include "test_support.hpp"

using namespace tessoray;
namespace json = boost::json;

TEST(Runner, AnswersCommandsAndNotFoundAndBadLines) {
  test::TempDir d;
  auto r = test::run_runner({"--app-data", (d / "data").string(), "--virtual-clock"},
                            {R"({"id":1,"cmd":"app_info","args":{}})", R"({"id":2,"cmd":"no_such_command"})",
                             "not json", R"({"advance_ms":10})", R"({"id":3,"cmd":"app_ready"})"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  auto a1 = r.answer(1);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->at("ok"), true);
  EXPECT_EQ(a1->at("result").at("platform"), "linux");
  auto a2 = r.answer(2);
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->at("ok"), false);
  EXPECT_EQ(a2->at("error"), "Command no_such_command not found");
  auto a3 = r.answer(3);
  ASSERT_TRUE(a3);
  EXPECT_EQ(a3->at("result"), nullptr);
  // The bad line has no id to answer under, so its error is looked for in an object without one.
  bool saw_bad_line = false;
  for (auto& l : r.lines)
    if (l.is_object() && !l.as_object().contains("id") && l.as_object().contains("error")) saw_bad_line = true;
  EXPECT_TRUE(saw_bad_line);
}
