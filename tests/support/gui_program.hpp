// The real program driven through the shell's test-only automation channel (two pipes):
// scripts in a window's page, screenshots, the window list, closing a window, the notices
// the program sends unasked; and the steps of a sign-in through the pages that the window
// tests share.
#pragma once
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessoray::test {

class Program {
 public:
  // How the program is started when not directly: a command that ends by running it in the
  // same process (a start script), and a file for everything it writes.
  struct Through {
    std::vector<std::string> command;
    std::string log;
  };
  // The way `make run` starts it: tools/run-app.sh with the build folder.
  static Through run_app(std::string log);

  // `log`: a file that receives the program's error output (none: the test's own).
  explicit Program(std::vector<std::string> args = {}, std::string log = {});
  explicit Program(Through how);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // One request; the answer ({"ok", "value"|"error"}), or ok=false "no answer" after `timeout_ms`.
  // Notices that arrive meanwhile are kept in `notices`.
  boost::json::value request(boost::json::object req, int timeout_ms = 60'000);
  // Runs the body of an async function in a window's page; returns its JSON value.
  boost::json::value eval(const std::string& window, const std::string& script);
  // Polls a script until it returns true (up to `tries` × 100 ms inside the page).
  bool wait_true(const std::string& window, const std::string& condition, int tries = 300);
  bool snapshot(const std::string& window, const std::string& path);
  // The window's entry in the window list, or null.
  boost::json::value window_info(const std::string& label);
  // Waits (up to 60 s) for a notice with this event name; null when none came.
  boost::json::value notice(const std::string& event);
  // Closes the windows the way a user would; the program's exit code.
  int close_and_wait();
  // Waits for the program to end on its own; its exit code.
  int wait_exit();
  // Runs the program once more with these arguments (a second start) and waits for it.
  static int run_once(std::vector<std::string> args);

  std::vector<boost::json::value> notices;
  int pid() const { return pid_; }

 private:
  void start(const std::vector<std::string>& argv, const std::string& log, bool with_output);
  boost::json::value read_message(int timeout_ms);
  std::vector<std::string> window_labels_for_close();
  int pid_ = -1;
  int in_ = -1, out_ = -1, next_ = 0;
  bool exited_ = false;
  std::string buf_;
};

// A script condition: a button with exactly this text is on the page.
std::string has_button(const std::string& text);
// A script that clicks the button with exactly this text; returns whether there was one.
std::string click_button(const std::string& text);
// A script condition: the frame with its sidebar is on the page (the signed-in screens).
extern const std::string kFrame;
// The path of a screenshot with this name in the build's screenshot folder.
std::string shot(const std::string& name);

// The browser's part of a sign-in: the stand-in's page answers with a redirect to the app
// link, which is returned (empty, with a test failure, when the page could not be asked).
std::string browser_follows(const std::string& url);
// Waits for the main window to be loaded and shown, with the frame on it.
void expect_frame(Program& app);
// Signs in from the sign-in screen: the button, the stand-in's page (its address read from
// the opener's record file `opened`), the app link in a second start, then the frame.
void sign_in(Program& app, const std::filesystem::path& opened);

// Window tests need the built pages: without them (web/dist missing when the build was
// configured) the program carries only its built-in ones, and the test is skipped saying how to
// build them. For a fixture's SetUp or a test's body.
#ifdef TESSORAY_HAVE_PAGES
#define TESSORAY_SKIP_WITHOUT_PAGES() static_cast<void>(0)
#else
#define TESSORAY_SKIP_WITHOUT_PAGES()                                                                              \
  GTEST_SKIP() << "web/dist was missing when the build was configured: the program carries only its built-in " \
                  "pages. Build the pages (cd web && npm ci && npm run build) and configure again."
#endif

// Clears a sign-in a test left in the keyring (the session's and one under way), so that each
// test starts at the sign-in screen.
void forget_sign_in();
// Points the program a test starts at its stand-ins and its own folder `dir`: the cloud stand-in
// (and the fake YouTube server when its origin is given), the opener's record file
// dir/opened.txt, the app data in dir/data and the web-view profile in dir/profile. The web
// processes may outlive the program for a moment; with no shader cache they write nothing into
// the test's folders while those are removed.
void use_stand_ins(const std::filesystem::path& dir, const std::string& cloud_origin,
                   const std::string& youtube_origin = {});
// Starts the main window's pages again with these keys and values in its local storage, as the
// pages keep them, and the sidebar's tour taken; waits until they are back with the frame and,
// when given, the condition `ready`.
void reload_with_storage(Program& app, const std::vector<std::pair<std::string, std::string>>& items,
                         const std::string& ready = {});
// Follows a stream (a video id or address) from the main window, as the pages do; it starts
// by connecting.
void follow_stream(Program& app, const std::string& input);
// A script that follows the sidebar's link to a route; returns whether there was one.
std::string follow_sidebar(const std::string& route);
// The main window's route and the text on it, for a failure's message.
std::string page_text(Program& app);

// A rectangle of a window's page, in its pixels (the page's CSS pixels at scale 1).
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
// The box of the first element matching a CSS selector, scrolled into view first; empty when none.
Rect element_rect(Program& app, const std::string& window, const std::string& selector);
// How many pixels of a screenshot's rectangle differ clearly from its most common colour: what
// an icon, a text or a picture adds to a plain background (0 for a blank or missing file).
int drawn_pixels(const std::string& png, const Rect& r);
// The colour of one pixel of a screenshot as 0xRRGGBB; -1 when the file or the pixel isn't there.
long pixel_at(const std::string& png, int x, int y);
// Clicks the middle of the element with the X server's pointer (a real click, as the user's:
// pages may do on it what needs one, like writing the clipboard). Whether it could.
bool real_click(Program& app, const std::string& window, const std::string& selector);
// The text the X clipboard holds now (empty when no program offers one).
std::string clipboard_text();

// The output of a shell command (the X tools the window tests drive the windows with); empty
// when it can't run.
std::string output_of(const std::string& cmd);
// The X window of the program's that shows the main page (the one of the page's size), or empty.
std::string main_x_window(Program& app);
// Makes the main window this size and waits until the page has it, for the screenshots at the
// window's smallest size.
bool resize_main(Program& app, int w, int h);

}  // namespace tessoray::test
