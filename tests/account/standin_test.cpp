// The stand-in program that `make run` starts: it prints its origin first and serves the
// sign-in page, whose redirect carries the app's callback link; it listens on its fixed port
// or, when that is taken, on another with a line saying so; the tokens one run gave out are
// good at the next run on the same store file. And what the cloud stand-in serves beyond the
// sign-in: the sign-up page and a catalogue of real WAV sounds.
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "cloud_fake.hpp"
#include "test_support.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

// The stand-in program with its arguments: its first line of output and what it says on
// standard error; stopped (and checked for a clean end) when it goes.
class Standin {
 public:
  explicit Standin(std::vector<std::string> args, fs::path err_file) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      if (FILE* f = std::fopen(err_file.c_str(), "w")) dup2(fileno(f), 2);
      std::vector<char*> argv{const_cast<char*>(TESSORAY_STANDIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TESSORAY_STANDIN, argv.data());
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') origin_ += c;
    out_ = out[0];
  }
  ~Standin() {
    kill(pid_, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(out_);
  }
  const std::string& origin() const { return origin_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string origin_;
};

util::HttpResponse send(util::HttpRequest req) {
  util::Runtime rt(1, 1);
  util::HttpClientOptions o;
  o.max_redirects = 0;
  auto client = util::HttpClient::create(o);
  EXPECT_TRUE(client);
  auto r = boost::asio::co_spawn(rt.executor(), (*client)->send(std::move(req)), boost::asio::use_future).get();
  rt.stop();
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : util::HttpResponse{};
}

util::HttpResponse get(const std::string& url, const std::string& token = {}) {
  util::HttpRequest req;
  req.url = url;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return send(std::move(req));
}

util::HttpResponse token_request(const std::string& origin, const std::string& form) {
  util::HttpRequest req;
  req.method = "POST";
  req.url = origin + "/api/app/token";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = form;
  return send(std::move(req));
}

// A whole browser sign-in against the stand-in: the tokens answer.
json::object sign_in(const std::string& origin) {
  const std::string verifier = "verifier-0123456789-0123456789-0123456789-abc";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  std::string challenge = util::base64url_encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
  auto page = get(origin + "/desktop/authorize?code_challenge=" + challenge +
                  "&code_challenge_method=S256&redirect_uri=tessoray%3A%2F%2Fauth%2Fcallback&state=s-1");
  std::string to = page.header("location").value_or("");
  auto at = to.find("&code=");
  EXPECT_NE(at, std::string::npos) << to;
  std::string code = at == std::string::npos ? "" : to.substr(at + 6);
  auto r = token_request(origin, "grant_type=authorization_code&code=" + code + "&code_verifier=" + verifier +
                                     "&redirect_uri=tessoray%3A%2F%2Fauth%2Fcallback");
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  return v.as_object();
}

TEST(CloudStandin, PrintsItsOriginAndRedirectsToTheApp) {
  TempDir dir;
  Standin standin({"--port", "0", "--store", (dir / "state.json").string()}, dir / "err.txt");
  const std::string& line = standin.origin();
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  auto r = get(line +
               "/desktop/authorize?code_challenge=abc&code_challenge_method=S256&redirect_uri=tessoray%3A%2F%2Fauth%2F"
               "callback&state=state-123&device_name=box+%28Tessoray+Desktop%29");
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(r.header("location").value_or("").starts_with("tessoray://auth/callback?state=state-123&code="))
      << r.header("location").value_or("");
}

TEST(CloudStandin, ATakenPortGivesAnotherWithALine) {
  TempDir dir;
  fakes::CloudFake holder;  // holds a port of its own
  const std::string taken = std::to_string(holder.server().port());
  Standin standin({"--port", taken, "--store", (dir / "state.json").string()}, dir / "err.txt");
  ASSERT_TRUE(standin.origin().starts_with("http://127.0.0.1:")) << standin.origin();
  EXPECT_NE(standin.origin(), holder.origin());
  EXPECT_NE(read_text(dir / "err.txt").find("port " + taken + " is taken"), std::string::npos)
      << read_text(dir / "err.txt");
  EXPECT_EQ(get(standin.origin() + "/login").status, 200);
}

TEST(CloudStandin, TheTokensOfOneRunHoldAtTheNextOnTheSameStore) {
  TempDir dir;
  const std::string store = (dir / "state.json").string();
  json::object first;
  {
    Standin standin({"--port", "0", "--store", store}, dir / "err-1.txt");
    first = sign_in(standin.origin());
    ASSERT_TRUE(first.contains("refresh_token")) << first;
  }
  {
    Standin standin({"--port", "0", "--store", store}, dir / "err-2.txt");
    // The access token of the run before still opens the profile.
    auto me = get(standin.origin() + "/api/v1/me", std::string(first.at("access_token").as_string()));
    EXPECT_EQ(me.status, 200) << me.body;
    auto r = token_request(standin.origin(),
                           "grant_type=refresh_token&refresh_token=" + std::string(first.at("refresh_token").as_string()));
    ASSERT_EQ(r.status, 200) << r.body;
    auto second = json::parse(r.body).as_object();
    EXPECT_EQ(second.at("user").at("name"), "Ada");
    // Rotation holds across runs too: the used token is gone, its successor is kept.
    EXPECT_EQ(token_request(standin.origin(), "grant_type=refresh_token&refresh_token=" +
                                                  std::string(first.at("refresh_token").as_string()))
                  .status,
              400);
    first = second;
  }
  Standin third({"--port", "0", "--store", store}, dir / "err-3.txt");
  EXPECT_EQ(token_request(third.origin(),
                          "grant_type=refresh_token&refresh_token=" + std::string(first.at("refresh_token").as_string()))
                .status,
            200);
}

TEST(CloudStandin, ACorruptStoreStartsAfresh) {
  TempDir dir;
  write_text(dir / "state.json", "{not json");
  Standin standin({"--port", "0", "--store", (dir / "state.json").string()}, dir / "err.txt");
  EXPECT_TRUE(sign_in(standin.origin()).contains("refresh_token"));
  EXPECT_NE(read_text(dir / "err.txt").find("starting afresh"), std::string::npos) << read_text(dir / "err.txt");
  EXPECT_TRUE(json::parse(read_text(dir / "state.json")).as_object().contains("refreshTokens"));
}

// The little-endian number at `at` in a WAV header.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(CloudStandin, TheSignUpPageAndTheSoundCatalogue) {
  fakes::CloudFake cloud;
  auto login = get(cloud.origin() + "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_TRUE(login.header("content-type").value_or("").starts_with("text/html"));
  EXPECT_NE(login.body.find("Create your Tessoray account"), std::string::npos) << login.body;

  auto tokens = sign_in(cloud.origin());
  const std::string token(tokens.at("access_token").as_string());
  EXPECT_EQ(get(cloud.origin() + "/api/v1/sounds").status, 401);
  auto list = get(cloud.origin() + "/api/v1/sounds", token);
  ASSERT_EQ(list.status, 200) << list.body;
  const json::value listed = json::parse(list.body);
  const auto& sounds = listed.at("sounds").as_array();
  ASSERT_GE(sounds.size(), 3u) << list.body;
  for (auto& s : sounds) {
    SCOPED_TRACE(json::serialize(s));
    const std::string id(s.at("id").as_string());
    EXPECT_FALSE(s.at("name").as_string().empty());
    EXPECT_TRUE(s.at("file").as_string().ends_with(".wav"));
    auto audio = get(cloud.origin() + "/api/v1/sounds/" + id + "/audio", token);
    ASSERT_EQ(audio.status, 200);
    EXPECT_EQ(audio.header("content-type").value_or(""), "audio/wav");
    const std::string& w = audio.body;
    // A whole PCM WAV file: RIFF size, format, and a data chunk that fills the rest.
    ASSERT_GT(w.size(), 44u);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(le(w, 4, 4), w.size() - 8);
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(w, 20, 2), 1u);  // PCM
    const std::uint32_t rate = le(w, 24, 4), bytes_per_second = le(w, 28, 4);
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(le(w, 40, 4), w.size() - 44);
    // Short, as listed, and not silence.
    const auto ms = (w.size() - 44) * 1000 / bytes_per_second;
    EXPECT_EQ(s.at("durationMs").to_number<std::uint64_t>(), ms);
    EXPECT_GT(ms, 0u);
    EXPECT_LE(ms, 1000u);
    EXPECT_GT(rate, 0u);
    EXPECT_NE(w.find_first_not_of(w[44], 44), std::string::npos);
  }
}

util::HttpResponse send_json(const std::string& method, const std::string& url, const std::string& token, std::string body) {
  util::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("Content-Type", "application/json");
  return send(std::move(req));
}

TEST(CloudStandin, TheMarketplaceCatalogueInventoryAndCloudCopy) {
  fakes::CloudFake cloud;
  const std::string token(sign_in(cloud.origin()).at("access_token").as_string());
  EXPECT_EQ(get(cloud.origin() + "/api/v1/market").status, 401);

  // Searching: by words, by kind, and every item's picture is served (without the token).
  auto all = json::parse(get(cloud.origin() + "/api/v1/market", token).body);
  ASSERT_GE(all.at("items").as_array().size(), 3u);
  for (auto& it : all.at("items").as_array()) {
    SCOPED_TRACE(json::serialize(it));
    auto pic = get(std::string(it.at("picture").as_string()));
    EXPECT_EQ(pic.status, 200);
    EXPECT_EQ(pic.header("content-type").value_or(""), "image/svg+xml");
    EXPECT_TRUE(it.at("widget").at("settings").is_object());
  }
  auto found = json::parse(get(cloud.origin() + "/api/v1/market?q=GLOWING", token).body);
  ASSERT_EQ(found.at("items").as_array().size(), 1u);
  EXPECT_EQ(found.at("items").as_array()[0].at("id"), "neon-goal");
  auto themes = json::parse(get(cloud.origin() + "/api/v1/market?kind=theme", token).body);
  for (auto& it : themes.at("items").as_array()) EXPECT_EQ(it.at("kind"), "theme");
  EXPECT_EQ(get(cloud.origin() + "/api/v1/market/neon-goal/preview", token).status, 200);
  EXPECT_EQ(get(cloud.origin() + "/api/v1/market/nothing/preview", token).status, 404);

  // The inventory holds what was added, and only items of the catalogue.
  EXPECT_EQ(send_json("POST", cloud.origin() + "/api/v1/inventory", token, R"({"itemId":"cozy-chat"})").status, 201);
  EXPECT_EQ(send_json("POST", cloud.origin() + "/api/v1/inventory", token, R"({"itemId":"made-up"})").status, 404);
  auto inv = json::parse(get(cloud.origin() + "/api/v1/inventory", token).body);
  ASSERT_EQ(inv.at("items").as_array().size(), 1u);
  EXPECT_EQ(inv.at("items").as_array()[0].at("id"), "cozy-chat");
  EXPECT_TRUE(inv.at("cursor").is_null());

  // Paged newest first by cursor: the id of the last item of the page before.
  cloud.fill_inventory(5);
  EXPECT_EQ(send_json("POST", cloud.origin() + "/api/v1/inventory", token, R"({"itemId":"midnight"})").status, 201);
  std::vector<std::string> ids, cursors;
  std::string next = cloud.origin() + "/api/v1/inventory?limit=3";
  for (int page = 0; page < 5 && !next.empty(); ++page) {
    auto body = json::parse(get(next, token).body);
    for (auto& it : body.at("items").as_array()) ids.emplace_back(it.at("id").as_string());
    next = body.at("cursor").is_null() ? "" : cloud.origin() + "/api/v1/inventory?limit=3&cursor=" + std::string(body.at("cursor").as_string());
    cursors.push_back(next);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"midnight", "goal-look-5", "goal-look-4", "goal-look-3", "goal-look-2", "goal-look-1", "cozy-chat"}));
  EXPECT_EQ(cursors.size(), 3u);
  auto themes_owned = json::parse(get(cloud.origin() + "/api/v1/inventory?kind=theme", token).body);
  ASSERT_EQ(themes_owned.at("items").as_array().size(), 1u);
  EXPECT_EQ(themes_owned.at("items").at(0).at("id"), "midnight");
  // What the real service refuses: empty values, a limit outside 1..100, another key, a cursor that isn't one.
  for (const char* q : {"?kind=", "?limit=0", "?limit=101", "?limit=x", "?offset=3", "?cursor=nothing-like-it"})
    EXPECT_EQ(get(cloud.origin() + "/api/v1/inventory" + q, token).status, 400) << q;
  // One item: what the user owns, with when it was added.
  auto one = json::parse(get(cloud.origin() + "/api/v1/inventory/goal-look-2", token).body);
  EXPECT_EQ(one.at("item").at("name"), "Goal look 2");
  EXPECT_TRUE(one.at("item").at("addedAt").is_number());
  EXPECT_EQ(get(std::string(one.at("item").at("picture").as_string())).status, 200);
  EXPECT_EQ(get(cloud.origin() + "/api/v1/inventory/neon-goal", token).status, 404);

  // Feedback: kept as it came; empty or over 2,000 characters refused.
  EXPECT_EQ(send_json("POST", cloud.origin() + "/api/v1/feedback", token, R"({"message":"Love the poll card","version":"1.2.3"})").status, 201);
  EXPECT_EQ(send_json("POST", cloud.origin() + "/api/v1/feedback", token, R"({"message":""})").status, 400);
  EXPECT_EQ(send_json("POST", cloud.origin() + "/api/v1/feedback", token, json::serialize(json::object{{"message", std::string(2001, 'x')}}))
                .status, 400);
  EXPECT_EQ(send_json("POST", cloud.origin() + "/api/v1/feedback", token, R"({"text":"hi"})").status, 400);
  ASSERT_EQ(cloud.feedback().size(), 1u);
  EXPECT_EQ(cloud.feedback()[0], json::parse(R"({"message":"Love the poll card","version":"1.2.3"})").as_object());

  // The cloud copy: empty at first, replaced whole by a put, and read back with ?data=1.
  auto empty = json::parse(get(cloud.origin() + "/api/v1/sync", token).body);
  EXPECT_TRUE(empty.at("updatedAt").is_null());
  EXPECT_EQ(send_json("PUT", cloud.origin() + "/api/v1/sync", token, R"({"data":{"tyx.theme":3}})").status, 400);
  ASSERT_EQ(send_json("PUT", cloud.origin() + "/api/v1/sync", token, R"({"data":{"tyx.theme":"light","tyx.lists":"{}"}})").status, 200);
  auto back = json::parse(get(cloud.origin() + "/api/v1/sync?data=1", token).body);
  EXPECT_EQ(back.at("data"), json::parse(R"({"tyx.theme":"light","tyx.lists":"{}"})"));
  EXPECT_FALSE(back.at("updatedAt").is_null());
  EXPECT_FALSE(json::parse(get(cloud.origin() + "/api/v1/sync", token).body).as_object().contains("data"));
}

}  // namespace
}  // namespace tessoray::test
