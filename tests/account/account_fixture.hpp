// An in-process app pointed at the cloud fake, with a clean credential store.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "account/auth.hpp"
#include "cloud_fake.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"
#include "util/http.hpp"

namespace tessoray::test {

// Runs a coroutine on the app's runtime and waits for its result.
template <class T>
T run(App& app, boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(app.runtime.executor(), std::move(aw), boost::asio::use_future).get();
}

inline void forget_account_secrets() {
  secrets::remove(auth::kRefreshTokenUser);
  secrets::remove(auth::kPendingUser);
}

// Fetches an address without following redirects and gives the Location it answers with.
inline std::string follow_once(App& app, const std::string& url) {
  util::HttpClientOptions o;
  o.max_redirects = 0;
  auto client = util::HttpClient::create(o);
  EXPECT_TRUE(client.has_value());
  util::HttpRequest req;
  req.url = url;
  auto r = run(app, (*client)->send(req));
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return r->header("location").value_or("");
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_account_secrets();
    start_app();
  }
  void TearDown() override {
    app_.reset();
    forget_account_secrets();
  }
  // A new process on the same data folder and credential store; the start-up restore has
  // finished when this returns.
  // With `splash`, the start has a splash window that hears the boot's statuses.
  void start_app(bool keep_dir = false, bool splash = false) {
    app_.reset();
    setenv("TESSORAY_CLOUD_ORIGIN", cloud_.origin().c_str(), 1);
    if (!keep_dir || !dir_) dir_.emplace();
    app_ = std::make_unique<TestApp>(dir_->path(), !splash);
    if (splash) {
      EXPECT_TRUE(app_->shell().create_window({.label = "splash", .width = 400, .height = 300}));
      auto r = lib::setup(app_->app());
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    }
    ASSERT_TRUE(eventually([&] { return !app_->events_named("auth://changed").empty(); }))
        << "the start-up restore did not report";
  }
  // Like TestApp::wait_for, for conditions that read the app's recorded events (which
  // wait_for's own lock guards).
  bool eventually(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      app_->wait_for([] { return false; }, std::chrono::milliseconds(5));
    }
    return cond();
  }
  App& app() { return app_->app(); }
  auth::AuthState& auth() { return *app().state->auth; }
  AuthStatus status() { return auth::auth_state(app()); }

  // auth_begin, the browser's visit of the sign-in page, and the link it redirects to.
  std::string begin_and_visit() {
    auto r = app_->call("auth_begin");
    EXPECT_TRUE(r.ok) << r.error();
    if (!r.ok) return {};
    return follow_once(app(), std::string(r.value.at("url").get_string()));
  }
  void sign_in() {
    auto link = begin_and_visit();
    run(app(), auth::handle_deep_link(app(), link));
    ASSERT_EQ(status().kind, AuthStatus::Kind::SignedIn);
  }

  fakes::CloudFake cloud_;
  std::optional<TempDir> dir_;
  std::unique_ptr<TestApp> app_;
};

}  // namespace tessoray::test
