/*
 * Runs the real program as a child process and talks to it over two pipes, one JSON message per
 * line, then builds the window tests' shared steps on top: page scripts, sign-in, screenshot pixel
 * checks and X pointer clicks. Commands to the program pass through request(), which tags each
 * line with a new id and sets aside whatever else arrives until that id is answered. Page checks
 * are scripts sent this way, with the waiting done inside the page. A child inherits the test's
 * environment when it is forked, so use_stand_ins() has to come before the Program it is meant
 * for.
 */
#include "gui_program.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "sys/secrets.hpp"
#include "test_support.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

namespace tessoray::test {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {
// Only for a freshly forked child. The pointers borrow the strings in `args`, and execv doesn't
// search PATH, so the first argument has to be a path.
[[noreturn]] void exec_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
  // the test process, which exit() would run and flush a second time.
  _exit(127);
}

std::vector<std::string> app_command(std::vector<std::string> args) {
  args.insert(args.begin(), TESSORAY_APP);
  return args;
}
}  // namespace

// The script takes the place of the program path, so app_command isn't used. pid_ is then the
// script's process, and names the program only because the script ends by becoming it.
Program::Through Program::run_app(std::string log) {
  return {{std::string(TESSORAY_SOURCE_DIR) + "/tools/run-app.sh", TESSORAY_BINARY_DIR}, std::move(log)};
}

// With `false` only the error output goes to the log; standard output stays the test's.
Program::Program(std::vector<std::string> args, std::string log) { start(app_command(std::move(args)), log, false); }

Program::Program(Through how) { start(how.command, how.log, true); }

// In each pair index 0 is the reading end and 1 the writing end: `to` carries requests to the
// child, `from` its answers and notices.
void Program::start(const std::vector<std::string>& argv, const std::string& log, bool with_output) {
  int to[2], from[2];
  EXPECT_EQ(pipe(to), 0);
  EXPECT_EQ(pipe(from), 0);
  pid_ = fork();
  if (pid_ == 0) {
    // If the child kept its own copy of this writing end, it would never see end of file on its
    // requests after the test closes them.
    close(to[1]);
    close(from[0]);
    // Reading end first, then writing end, such as "5,8". The numbers stay valid in the new
    // program because pipe() doesn't mark descriptors close-on-exec. The variable is set in the
    // child alone, so a later run_once() doesn't inherit it.
    std::string fds = std::to_string(to[0]) + "," + std::to_string(from[1]);
    setenv("TESSORAY_AUTOMATION_FDS", fds.c_str(), 1);
    if (!log.empty()) {
      // Appending lets several starts share one log. If the file can't be opened, the output stays
      // where it was.
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 2);
        if (with_output) dup2(fd, 1);
      }
    }
    exec_command(argv);
  }
  // The parent must drop the child's ends: while it held from[1], read_message() would get no end
  // of file when the program dies, only a timeout.
  close(to[0]);
  close(from[1]);
  in_ = to[1];
  out_ = from[0];
}

// The checks matter: kill with -1 after a failed fork would signal every process the user may
// signal, and a pid already waited for may belong to another process. The wait has no time limit,
// so a program that ignores SIGTERM holds the test here.
Program::~Program() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  close(in_);
  close(out_);
}

// The labels are collected before anything is closed, and each close is answered or timed out
// before the next is sent.
int Program::close_and_wait() {
  for (auto& w : window_labels_for_close()) request({{"op", "close"}, {"window", w}});
  return wait_exit();
}

// Blocks without a time limit and reaps the child, so it is meant to be called once. Setting
// exited_ keeps the destructor from signalling the old pid. Death by a signal gives -1.
int Program::wait_exit() {
  int status = 0;
  waitpid(pid_, &status, 0);
  exited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Program::run_once(std::vector<std::string> args) {
  auto argv = app_command(std::move(args));
  pid_t pid = fork();
  if (pid == 0) exec_command(argv);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ids count up from 1 and are never reused, so the late answer to an abandoned request 7 can't
// pass for the answer to 8; it lands in `notices` instead. The timeout restarts with every piece
// of data that arrives, so it limits silence and not the whole call.
json::value Program::request(json::object req, int timeout_ms) {
  req["id"] = ++next_;
  std::string line = json::serialize(req) + "\n";
  EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  for (;;) {
    auto m = read_message(timeout_ms);
    if (m.is_null()) return json::value{{"ok", false}, {"error", "no answer"}};
    if (m.as_object().contains("id") && m.at("id") == json::value(next_)) return m;
    notices.push_back(m);
  }
}

// Looks through the notices already kept before reading more, so an event that came during an
// earlier request is found. The notice isn't removed: asking again for the same event returns the
// same first one.
json::value Program::notice(const std::string& event) {
  for (;;) {
    for (auto& n : notices)
      if (n.as_object().contains("event") && n.at("event") == json::value(event)) return n;
    auto m = read_message(60'000);
    if (m.is_null()) return nullptr;
    notices.push_back(m);
  }
}

// A failed script is recorded as a test failure and the test goes on with null, which is also what
// a script without a value gives.
json::value Program::eval(const std::string& window, const std::string& script) {
  auto r = request({{"op", "eval"}, {"window", window}, {"script", script}});
  EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
  return r.as_object().contains("value") ? r.at("value") : json::value(nullptr);
}

bool Program::wait_true(const std::string& window, const std::string& condition, int tries) {
  // Polls in short rounds inside the page: a round cut short by a reload (the page's script
  // context goes away) counts as "not yet", and the next round runs in the new page.
  const int per_round = 20;
  constexpr auto poll = std::chrono::milliseconds(100);
  // The condition is pasted in as an expression, not a function body. Anything it throws counts as
  // false. With the default 300 tries this makes 15 full rounds of 20 polls.
  std::string script = "for (let i = 0; i < " + std::to_string(per_round) + "; i++) { try { if (" + condition +
                       ") return true; } catch (e) {} await new Promise(r => setTimeout(r, 100)); } return false;";
  // A round answers within about two seconds; one that was swallowed (the process image was
  // replaced by a restart while it ran) is given up after ten, and its late answer, if any, is
  // skipped by its id.
  // A window that doesn't exist yet (one a click has just asked for) answers both at once, so
  // its round is spent waiting in a window that does exist, until it appears.
  // A round that ends early (a script that failed at once in a page being replaced, a window
  // not made yet with no other to wait in) is charged the polls it really lasted, never a whole
  // round: a page that keeps failing fast would otherwise spend every try in a second or so.
  const std::string missing = "no window " + window;
  // A round that failed after 5 ms sleeps the other 95 and is charged 1; one that lasted 750 ms is
  // charged 7.
  auto spent_since = [&](std::chrono::steady_clock::time_point began) {
    auto lasted = std::chrono::steady_clock::now() - began;
    if (lasted < poll) std::this_thread::sleep_for(poll - lasted);
    return std::max<int>(1, int((std::chrono::steady_clock::now() - began) / poll));
  };
  for (int done = 0; done < tries;) {
    const auto began = std::chrono::steady_clock::now();
    auto r = request({{"op", "eval"}, {"window", window}, {"script", script}}, 10'000);
    if (r.at("ok") == true && r.at("value") == true) return true;
    if (r.at("ok") == true) {
      done += per_round;
      continue;
    }
    const auto* error = r.as_object().if_contains("error");
    if (!(error && error->is_string() && error->get_string() == missing)) {
      // The answer is ignored: this only gives the new page time to load, and that time is part of
      // the charge. A round left unanswered for ten seconds would come to 100 polls, so the charge
      // is capped at 20.
      request({{"op", "wait_loaded"}, {"window", window}}, 10'000);
      done += std::min(per_round, spent_since(began));
      continue;
    }
    auto listed = request({{"op", "windows"}});
    std::string other;
    if (listed.at("ok") == true && listed.at("value").is_array())
      for (const auto& w : listed.at("value").as_array())
        if (w.is_object() && w.as_object().contains("label") && w.at("label") != json::value(window))
          other = std::string(w.at("label").as_string());
    // Sleeps 2000 ms in the other window, the length of one full round. With no other window,
    // spent_since() still sleeps out the 100 ms, so the loop doesn't spin.
    if (!other.empty())
      request({{"op", "eval"}, {"window", other},
               {"script", "await new Promise(r => setTimeout(r, " + std::to_string(per_round * 100) + ")); return true;"}},
              10'000);
    done += std::min(per_round, spent_since(began));
  }
  return false;
}

bool Program::snapshot(const std::string& window, const std::string& path) {
  auto r = request({{"op", "snapshot"}, {"window", window}, {"path", path}});
  EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
  return r.at("ok") == true;
}

// Null covers both a failed listing and an unknown label, so callers check is_object() first.
json::value Program::window_info(const std::string& label) {
  auto r = request({{"op", "windows"}});
  if (r.at("ok") != true) return nullptr;
  for (auto& w : r.at("value").as_array())
    if (w.at("label") == json::value(label)) return w;
  return nullptr;
}

std::vector<std::string> Program::window_labels_for_close() {
  std::vector<std::string> out;
  auto r = request({{"op", "windows"}});
  if (r.at("ok") == true)
    for (auto& w : r.at("value").as_array()) out.emplace_back(w.at("label").as_string());
  return out;
}

// One read may bring half a line or several. The rest stays in buf_ for the next call, which takes
// a complete line from there without polling. Null means a timeout, end of file or a read error
// alike; a line that isn't JSON throws.
json::value Program::read_message(int timeout_ms) {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return json::parse(line);
    }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return nullptr;
    char b[4096];
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) return nullptr;
    buf_.append(b, static_cast<size_t>(n));
  }
}

// Serializing the text as JSON makes it a quoted script literal, so quotes and backslashes in it
// are escaped. The result is an expression, fit for wait_true().
std::string has_button(const std::string& text) {
  return "[...document.querySelectorAll('button')].some(b => b.textContent.trim() === " +
         json::serialize(json::value(text)) + ")";
}

// Unlike has_button() this is a function body with its own returns, so it goes to eval() and can't
// serve as a wait_true() condition.
std::string click_button(const std::string& text) {
  return "const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === " +
         json::serialize(json::value(text)) + "); if (!b) return false; b.click(); return true;";
}

// Kept as an expression so that conditions can be joined to it with &&. The header's extern
// declaration is what makes this const visible to other source files.
const std::string kFrame = "!!document.querySelector('nav.sidebar a[href=\"/settings/\"]')";

std::string shot(const std::string& name) {
  fs::create_directories(TESSORAY_SHOTS);
  return (fs::path(TESSORAY_SHOTS) / (name + ".png")).string();
}

std::string browser_follows(const std::string& url) {
  util::Runtime rt(1, 1);
  util::HttpClientOptions o;
  // The redirect itself is the result: its target is an app link, which an HTTP client couldn't
  // fetch.
  o.max_redirects = 0;
  auto client = util::HttpClient::create(o);
  if (!client) {
    ADD_FAILURE() << "no HTTP client for the sign-in page";
    return {};
  }
  util::HttpRequest req;
  req.url = url;
  auto send = (*client)->send(req);
  // The request runs on the runtime's threads while get() blocks here, so `rt`, `client` and `req`
  // have to stay alive until it returns.
  auto r = boost::asio::co_spawn(rt.executor(), std::move(send), boost::asio::use_future).get();
  rt.stop();
  if (!r) {
    ADD_FAILURE() << "the sign-in page did not answer: " << url;
    return {};
  }
  return r->header("location").value_or("");
}

// A failed ASSERT leaves only this function. A caller that must not go on has to check for a fatal
// failure itself.
void expect_frame(Program& app) {
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  ASSERT_TRUE(app.wait_true("main", kFrame))
      << "the frame with its sidebar did not appear: "
      << json::serialize(app.eval("main", "return location.href + ' | ' + document.body.innerText"));
}

void sign_in(Program& app, const fs::path& opened) {
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  // The message uses request() and not eval(), so a script that fails here shows its error without
  // adding a second test failure.
  ASSERT_TRUE(app.wait_true("main", has_button("Sign in with Tessoray")))
      << "no sign-in button: "
      << json::serialize(app.request({{"op", "eval"}, {"window", "main"}, {"script", "return location.href + ' | ' + document.body.innerText"}}));
  ASSERT_EQ(app.eval("main", click_button("Sign in with Tessoray")), true);
  // The Cancel button shows that the page has taken the click; the recorded address is read only
  // after that.
  ASSERT_TRUE(app.wait_true("main", has_button("Cancel")));
  std::string url = read_text(opened);
  ASSERT_FALSE(url.empty());
  url.pop_back();  // the recorder's line end
  std::string link = browser_follows(url);
  ASSERT_TRUE(link.starts_with("tessoray://auth/callback?")) << link;
  // The second start is waited for and has to exit with 0. The frame is then expected in the first
  // program, whose window is still open.
  EXPECT_EQ(Program::run_once({link}), 0);
  expect_frame(app);
}

void forget_sign_in() {
  secrets::remove("refresh-token");
  secrets::remove("pending-sign-in");
}

// These settings stay in the test process and reach every program started later. An empty
// `youtube_origin` leaves that variable as it was. The record file has to be the one later given
// to sign_in() as `opened`.
void use_stand_ins(const fs::path& dir, const std::string& cloud_origin, const std::string& youtube_origin) {
  forget_sign_in();
  setenv("TESSORAY_CLOUD_ORIGIN", cloud_origin.c_str(), 1);
  if (!youtube_origin.empty()) setenv("TESSORAY_YOUTUBE_ORIGIN", youtube_origin.c_str(), 1);
  setenv("TESSORAY_OPENER", ("record:" + (dir / "opened.txt").string()).c_str(), 1);
  setenv("TESSORAY_APP_DATA", (dir / "data").c_str(), 1);
  setenv("TESSORAY_WEBVIEW_DATA", (dir / "profile").c_str(), 1);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

// The values must not be empty, since an empty string read back counts as false and the wait would
// never succeed. `ready` is joined with &&, so a condition containing || needs its own
// parentheses. The reload is delayed by 50 ms so that the script can answer before its page goes
// away.
void reload_with_storage(Program& app, const std::vector<std::pair<std::string, std::string>>& items,
                         const std::string& ready) {
  auto quoted = [](const std::string& s) { return json::serialize(json::value(s)); };
  std::string script, back = kFrame;
  auto all = items;
  // Added last, so it wins over an entry of the same key in `items`.
  all.emplace_back("tyx.tour.v1", R"({"state":{"finished":["sidebar"]},"version":1})");
  for (auto& [key, value] : all) {
    script += "localStorage.setItem(" + quoted(key) + ", " + quoted(value) + "); ";
    back += " && !!localStorage.getItem(" + quoted(key) + ")";
  }
  // The mark is gone only from the reloaded page: without it the old page, which already shows
  // the frame and holds the keys, could pass for the new one during the reload's delay.
  ASSERT_EQ(app.eval("main", script + "window.__tessorayReloading = true; setTimeout(() => location.reload(), 50); return true;"),
            true);
  back = "!window.__tessorayReloading && " + back;
  if (!ready.empty()) back += " && " + ready;
  ASSERT_TRUE(app.wait_true("main", back)) << page_text(app);
}

void follow_stream(Program& app, const std::string& input) {
  ASSERT_EQ(app.eval("main", "return (await window.tessoray.invoke('live_add', {input: " +
                                 json::serialize(json::value(input)) + "})).phase"),
            "connecting");
}

// The JSON quotes double as the selector's, giving a[href="/settings/"]. The selector sits in a
// single-quoted script string, so a route must not contain a single quote.
std::string follow_sidebar(const std::string& route) {
  return "const a = document.querySelector('nav.sidebar a[href=" + json::serialize(json::value(route)) +
         "]'); if (!a) return false; a.click(); return true;";
}

std::string page_text(Program& app) {
  return json::serialize(app.eval("main", "return location.pathname + ' | ' + document.body.innerText"));
}

namespace {
// A command's standard output (its exit status is the caller's to read from the output).
std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}
}  // namespace

// The position is relative to the visible part of the page and holds only until it scrolls again.
// The two nested animation frames let the scrolling take effect before the box is measured.
Rect element_rect(Program& app, const std::string& window, const std::string& selector) {
  auto v = app.eval(window, "const e = document.querySelector(" + json::serialize(json::value(selector)) +
                                "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                                " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                " const b = e.getBoundingClientRect();"
                                " return {x: Math.round(b.left), y: Math.round(b.top), w: Math.round(b.width), h: Math.round(b.height)};");
  if (!v.is_object()) return {};
  auto n = [&](const char* k) { return static_cast<int>(v.at(k).to_number<double>()); };
  return {n("x"), n("y"), n("w"), n("h")};
}

// Counts each colour in the rectangle, takes the most frequent as background, and adds up the
// pixels whose red, green or blue is more than 48 away from it. On white (255), a grey of 200
// differs by 55 and counts; one of 208 differs by 47 and doesn't.
int drawn_pixels(const std::string& png, const Rect& r) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    // Cairo returns an error surface and not a null pointer on failure, so it is destroyed on this
    // path too.
    cairo_surface_destroy(s);
    return 0;
  }
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  // Rows are `stride` bytes apart, which may be more than the width times 4. The mask drops the
  // top byte, leaving 0xRRGGBB.
  auto pixel = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFFu; };
  std::map<std::uint32_t, int> counts;
  // Clips to the image: x = -5 with width 20 reads columns 0 to 14. A rectangle wholly outside
  // leaves `counts` empty and the result 0.
  const int x0 = std::max(0, r.x), y0 = std::max(0, r.y), x1 = std::min(w, r.x + r.width), y1 = std::min(h, r.y + r.height);
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) counts[pixel(x, y)]++;
  int drawn = 0;
  if (!counts.empty()) {
    auto bg = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    auto channel = [](std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xFF); };
    for (auto& [c, k] : counts) {
      int d = 0;
      for (int shift : {0, 8, 16}) d = std::max(d, std::abs(channel(c, shift) - channel(bg, shift)));
      if (d > 48) drawn += k;
    }
  }
  cairo_surface_destroy(s);
  return drawn;
}

long pixel_at(const std::string& png, int x, int y) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  long colour = -1;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    if (x >= 0 && y >= 0 && x < cairo_image_surface_get_width(s) && y < cairo_image_surface_get_height(s)) {
      const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
      colour = static_cast<long>(*reinterpret_cast<const std::uint32_t*>(row + x * 4) & 0xFFFFFFu);
    }
  }
  cairo_surface_destroy(s);
  return colour;
}

// True means the pointer click was sent, not that the page has handled it, so wait for its effect
// afterwards. The element is scrolled into view before its middle is worked out.
bool real_click(Program& app, const std::string& window, const std::string& selector) {
  Rect r = element_rect(app, window, selector);
  if (r.width <= 0 || r.height <= 0) return false;
  auto info = app.window_info(window);
  if (!info.is_object()) return false;
  // This program's visible X window of that window's size (the splash, say, shares the title
  // and may be going away); the page fills it, as the windows draw their own title bars, so
  // page pixels are window pixels.
  const auto width = info.at("width").to_number<int>(), height = info.at("height").to_number<int>();
  std::string ids = command_output("xdotool search --all --onlyvisible --pid " + std::to_string(app.pid()) + " 2>/dev/null");
  std::istringstream lines(ids);
  for (std::string id; std::getline(lines, id);) {
    if (id.empty()) continue;
    std::string geometry = command_output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
    // The line end in the search keeps WIDTH=80 from matching WIDTH=800.
    if (geometry.find("WIDTH=" + std::to_string(width) + "\n") == std::string::npos ||
        geometry.find("HEIGHT=" + std::to_string(height) + "\n") == std::string::npos)
      continue;
    // command_output() drops the exit status, so the echo after && is what reports success.
    std::string click = "xdotool mousemove --window " + id + " " + std::to_string(r.x + r.width / 2) + " " +
                        std::to_string(r.y + r.height / 2) + " click 1 2>&1 && echo clicked";
    if (command_output(click).find("clicked") != std::string::npos) return true;
  }
  return false;
}

// xclip waits for the program that owns the clipboard; the five-second limit keeps one that
// doesn't answer from hanging the test.
std::string clipboard_text() { return command_output("timeout 5 xclip -o -selection clipboard 2>/dev/null"); }

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 512> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

// Takes the size from the page itself and returns the first visible window of this process that
// matches both width and height.
std::string main_x_window(Program& app) {
  auto size = app.eval("main", "return [window.innerWidth, window.innerHeight]");
  if (!size.is_array()) return {};
  const auto w = std::to_string(static_cast<int>(size.at(0).to_number<double>()));
  const auto h = std::to_string(static_cast<int>(size.at(1).to_number<double>()));
  std::istringstream ids(output_of("xdotool search --all --onlyvisible --pid " + std::to_string(app.pid()) + " 2>/dev/null"));
  for (std::string id; std::getline(ids, id);)
    if (!id.empty()) {
      auto g = output_of("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
      if (g.find("WIDTH=" + w + "\n") != std::string::npos && g.find("HEIGHT=" + h + "\n") != std::string::npos) return id;
    }
  return {};
}

// The window has to be found before resizing, because the search goes by its present size. If the
// page never reaches exactly this size, the result is false once wait_true() runs out of tries.
bool resize_main(Program& app, int w, int h) {
  const std::string id = main_x_window(app);
  if (id.empty()) return false;
  output_of("xdotool windowsize " + id + " " + std::to_string(w) + " " + std::to_string(h));
  return app.wait_true("main", "window.innerWidth === " + std::to_string(w) + " && window.innerHeight === " + std::to_string(h));
}

}  // namespace tessoray::test
