// The stand-in program that `make run` starts: it prints its origin first and serves the
// sign-in page, whose redirect carries the app's callback link.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "test_support.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

namespace tessoray::test {
namespace {

TEST(CloudStandin, PrintsItsOriginAndRedirectsToTheApp) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(TESSORAY_STANDIN, TESSORAY_STANDIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;

  util::Runtime rt(1, 1);
  util::HttpClientOptions o;
  o.max_redirects = 0;
  auto client = util::HttpClient::create(o);
  ASSERT_TRUE(client);
  util::HttpRequest req;
  req.url = line +
            "/desktop/authorize?code_challenge=abc&code_challenge_method=S256&redirect_uri=tessoray%3A%2F%2Fauth%2F"
            "callback&state=state-123&device_name=box+%28Tessoray+Desktop%29";
  auto r = boost::asio::co_spawn(rt.executor(), (*client)->send(req), boost::asio::use_future).get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(r->header("location").value_or("").starts_with("tessoray://auth/callback?state=state-123&code="))
      << r->header("location").value_or("");
  rt.stop();

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out[0]);
}

}  // namespace
}  // namespace tessoray::test
