// The cloud stand-in that `make run` signs in against. It listens on a fixed port of
// 127.0.0.1 (or, when that is taken, on one the system chooses, and says so) and prints its
// origin on the first line. The account and the tokens it gave out live in a file under the
// user's data folder, so the sign-in of one start is still good at the next. Ends on SIGINT
// or SIGTERM, or when the process that started it ends.
//
//   tessoray-cloud-standin [--port N] [--store FILE] [--ai MODE] [--youtube MODE] [--youtube-live VIDEO]
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "cloud_fake.hpp"

namespace {
namespace fs = std::filesystem;

constexpr std::uint16_t kPort = 47130;

fs::path default_store() {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base = data && *data ? fs::path(data) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : ".") / ".local/share";
  return base / "tessoray-cloud-standin" / "state.json";
}
}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  tessoray::fakes::CloudFake::Options options{kPort, default_store()};
  using AiMode = tessoray::fakes::CloudFake::AiMode;
  AiMode ai = AiMode::Normal;
  using YoutubeMode = tessoray::fakes::CloudFake::YoutubeMode;
  YoutubeMode youtube = YoutubeMode::Linked;
  std::string live;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") options.port = static_cast<std::uint16_t>(std::stoi(v));
    else if (a == "--store") options.store = v;
    else if (a == "--ai" && (v == "normal" || v == "no-credits" || v == "rate-limited" || v == "down" || v == "endless"))
      ai = v == "no-credits" ? AiMode::NoCredits : v == "rate-limited" ? AiMode::RateLimited
           : v == "down" ? AiMode::ServerError : v == "endless" ? AiMode::Endless : AiMode::Normal;
    else if (a == "--youtube" && (v == "linked" || v == "not-linked" || v == "rate-limited" || v == "down"))
      youtube = v == "not-linked" ? YoutubeMode::NotLinked : v == "rate-limited" ? YoutubeMode::RateLimited
                : v == "down" ? YoutubeMode::ServerError : YoutubeMode::Linked;
    else if (a == "--youtube-live") live = v;
    else {
      std::cerr << "usage: tessoray-cloud-standin [--port N] [--store FILE]"
                   " [--ai normal|no-credits|rate-limited|down|endless]"
                   " [--youtube linked|not-linked|rate-limited|down] [--youtube-live VIDEO]" << std::endl;
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start
  std::unique_ptr<tessoray::fakes::CloudFake> cloud;
  try {
    cloud = std::make_unique<tessoray::fakes::CloudFake>(options);
  } catch (const std::exception& e) {
    const auto wanted = options.port;
    options.port = 0;
    cloud = std::make_unique<tessoray::fakes::CloudFake>(options);
    std::cerr << "cloud stand-in: port " << wanted << " is taken (" << e.what() << "); using "
              << cloud->server().port() << " instead" << std::endl;
  }
  cloud->set_ai_mode(ai);
  cloud->set_youtube_mode(youtube);
  // The channel is live on that video, so plugins' chat messages and polls are accepted.
  if (!live.empty()) cloud->set_youtube_live(live);
  // One listing in the plugin marketplace, so installing can be tried.
  cloud->put_plugin_listing({"hello-chat-listing", "hello-chat", "Hello chat", "1.0.0",
                             "Logs a line for every chat message.", "Tessoray", true, false,
                             {{"plugin.json", R"({"id": "hello-chat", "name": "Hello chat", "version": "1.0.0", "permissions": ["chat.read"]})"},
                              {"main.lua", "chats.on(\"chat\", function(m) log.info(m.author.name .. \": \" .. m.text) end)\n"}}});
  std::cout << cloud->origin() << std::endl;
  std::cerr << "cloud stand-in listening on " << cloud->origin() << " (sign-in accepts anyone; kept in "
            << options.store.string() << ")" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
