/*
 * Starts a private OBS process, waits until its WebSocket port answers, and ends it together with
 * its process group. The constructor makes a folder and picks a port, write_config puts both into
 * OBS's settings, and start spawns the process against them. pid_ ties the steps together: it is
 * above zero from a successful spawn until reap has collected the process, and start, quit and
 * reap decide by it. collection_json builds text fit for Options::collection, and peer sends
 * requests to the running OBS through Node.js. SteadyTone stands apart from RealObs but uses the
 * same run and spawn helpers.
 */
#include "real_obs.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessoray::test {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Searches PATH entry by entry and stops at the first executable match. An unset PATH counts as no
// match, and empty entries are skipped.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Binds to port 0 on loopback, so the kernel picks an unused port, and reads the number back with
// getsockname. The socket is closed again so that OBS can bind the port itself. Gives 0 when the
// bind or the lookup fails.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Probes with a plain TCP connect and hangs up at once, so OBS sees a short connection without a
// WebSocket handshake.
bool port_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Replaces the whole file and creates missing parent folders first, since ofstream doesn't create
// them.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Returns the child's pid without waiting, or -1 when fork fails. A program that can't be executed
// still yields a pid; it shows up later as a child that exits with 127.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_overrides,
            const std::optional<fs::path>& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group, so that what it starts ends with it.
    ::setpgid(0, 0);
    // putenv keeps the pointer instead of copying the text. That holds here because the strings
    // live in the child's own copy of memory until exec.
    for (auto& e : env_overrides) ::putenv(const_cast<char*>(e.c_str()));
    // Appending keeps the heading that start() has already written to the log. Standard output and
    // error then share this one descriptor.
    int fd = log ? ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644) : ::open("/dev/null", O_WRONLY);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a program to its end and gives its exit status, or -1 when the pipe can't be made or a
// signal ended the program. Output and errors arrive in `out` as one text; a program that isn't
// found gives 127.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  int p[2];
  // Close-on-exec drops the pipe's own descriptors in the new program, while the dup2 copies on 1
  // and 2 don't inherit the flag and stay open.
  if (::pipe2(p, O_CLOEXEC)) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    // The arguments go to the program directly, without a shell, so spaces and quotes in them need
    // no escaping.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  // The parent has closed its write end by now; otherwise read would never report the end of the
  // output. Reading comes before waitpid, because a child blocked on a full pipe would never exit.
  char buf[4096];
  ssize_t n;
  std::string text;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// settings_json must be valid JSON: this form of json::parse throws on a syntax error.
json::value source_json(const ObsInput& in) {
  return json::object{{"id", in.kind},          {"versioned_id", in.kind}, {"name", in.name},
                      {"settings", json::parse(in.settings_json)}, {"enabled", true},
                      {"volume", 1.0},          {"muted", false},          {"mixers", 255}};
}

}  // namespace

std::string collection_json(const std::vector<ObsScene>& scenes, const std::string& current,
                            const std::vector<ObsInput>& inputs, const std::optional<ObsInput>& mic,
                            const std::vector<std::string>& scripts) {
  json::array sources;
  for (auto& in : inputs) sources.push_back(source_json(in));
  json::array order;
  for (auto& sc : scenes) {
    json::array items;
    // Item ids start at 1 in each scene, and id_counter keeps the last one given: two items get 1
    // and 2 with a counter of 2, and a scene without items has 0.
    std::int64_t id = 0;
    for (auto& it : sc.items)
      items.push_back(json::object{{"name", it},
                                   {"id", ++id},
                                   {"visible", true},
                                   {"locked", false},
                                   {"pos", json::object{{"x", 0.0}, {"y", 0.0}}},
                                   {"scale", json::object{{"x", 1.0}, {"y", 1.0}}},
                                   {"align", 5}});
    // A scene is a source too, so it joins the inputs in the same array; its items refer to
    // sources by name.
    sources.push_back(json::object{{"id", "scene"},
                                   {"versioned_id", "scene"},
                                   {"name", sc.name},
                                   {"settings", json::object{{"items", std::move(items)}, {"id_counter", id}}}});
    order.push_back(json::object{{"name", sc.name}});
  }
  json::object c{{"name", "Tessoray"},
                 {"current_scene", current},
                 {"current_program_scene", current},
                 {"scene_order", std::move(order)},
                 {"sources", std::move(sources)},
                 {"transitions", json::array()},
                 {"current_transition", "Cut"},
                 {"transition_duration", 300}};
  // The microphone sits under a key of its own at the top level, not in the sources array.
  if (mic) c["AuxAudioDevice1"] = source_json(*mic);
  // OBS's scripts tool keeps the scripts of a collection with it, and runs them as it loads it.
  if (!scripts.empty()) {
    json::array list;
    for (auto& path : scripts) list.push_back(json::object{{"path", path}, {"settings", json::object{}}});
    c["modules"] = json::object{{"scripts-tool", std::move(list)}};
  }
  return json::serialize(c);
}

// Looks only at PATH and the environment and starts nothing. The first thing missing decides the
// sentence.
std::optional<std::string> RealObs::unavailable() {
  if (!on_path("obs")) return "OBS Studio is not installed (the obs-studio package), so the real-OBS tests are skipped.";
  if (!std::getenv("DISPLAY")) return "There is no X display for OBS, so the real-OBS tests are skipped.";
  if (!std::getenv("PULSE_SERVER")) return "There is no private PulseAudio server for OBS, so the real-OBS tests are skipped.";
  return std::nullopt;
}

RealObs::RealObs(Options options) : options_(std::move(options)) {
  const char* base = std::getenv("TESSORAY_TEST_ROOT");
  char tmpl[] = "real-obs.XXXXXX";
  fs::path parent = base ? fs::path(base) : fs::temp_directory_path();
  // mkdtemp writes the final name over the X's, so it needs a writable string of its own.
  std::string t = (parent / tmpl).string();
  root_ = ::mkdtemp(t.data()) ? fs::path(t) : parent / "real-obs";
  // The port is chosen once, before write_config stores it, so url() stays the same across
  // restarts.
  port_ = free_port();
  write_config();
}

RealObs::~RealObs() {
  if (running()) quit();
}

// The port and password written here are the ones url() and password() hand out, so a change to
// either needs another write. Each call also puts the scene collection back to
// options_.collection.
void RealObs::write_config() {
  auto cfg = root_ / "config" / "obs-studio";
  write_file(cfg / "global.ini",
             "[General]\nFirstRun=true\nEnableAutoUpdates=false\nConfirmOnExit=false\n"
             "[Basic]\nProfile=Tessoray\nProfileDir=Tessoray\nSceneCollection=Tessoray\nSceneCollectionFile=Tessoray\n"
             "[BasicWindow]\nSysTrayMinimizeToTray=true\n"
             "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
                 std::to_string(port_) + "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" +
                 options_.password + "\n");
  write_file(cfg / "basic" / "profiles" / "Tessoray" / "basic.ini",
             "[General]\nName=Tessoray\n"
             "[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\nFPSType=0\nFPSCommon=30\n"
             "[Audio]\nSampleRate=48000\nChannelSetup=Stereo\n"
             "[Output]\nMode=Simple\n"
             "[SimpleOutput]\nFilePath=" +
                 (root_ / "recordings").string() +
                 "\nRecFormat=mkv\nRecQuality=Small\nVBitrate=300\nABitrate=64\nRecRB=true\nRecRBTime=5\nRecRBSize=64\n"
                 "StreamEncoder=x264\nRecEncoder=x264\nPreset=ultrafast\n");
  fs::create_directories(root_ / "recordings");
  // A stream with nowhere to go: starting it fails rather than reaching anything.
  write_file(cfg / "basic" / "profiles" / "Tessoray" / "service.json",
             R"({"settings":{"server":"rtmp://127.0.0.1:9/live","key":"test"},"type":"rtmp_custom"})");
  write_file(cfg / "basic" / "scenes" / "Tessoray.json", options_.collection);
  fs::create_directories(root_ / "home");
}

void RealObs::set_password(std::string password) {
  options_.password = std::move(password);
  write_config();
}

std::optional<std::string> RealObs::start() {
  if (running()) return std::nullopt;
  ++runs_;
  auto log = root_ / "obs.log";
  // This truncates the log, so it holds the latest run alone, and it has to come before spawn,
  // whose child appends.
  write_file(log, "---- start " + std::to_string(runs_) + "\n");
  pid_ = spawn({"obs", "--disable-shutdown-check", "--multi", "--minimize-to-tray", "--disable-updater"},
               {"HOME=" + (root_ / "home").string(), "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                "LIBGL_ALWAYS_SOFTWARE=1", "QT_QPA_PLATFORM=xcb"},
               log);
  if (pid_ <= 0) return "OBS could not be started.";
  // Waits for the WebSocket port to take a connection, or for OBS to end; 60 s is the limit
  // of a start that hangs, far beyond the second and a half a start takes.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (port_answers(port_)) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    // One poll does two jobs: it paces the loop at 20 ms between probes, and it notices at once
    // when OBS exits, including an exec that failed.
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd >= 0 && ::poll(&p, 1, 20) > 0) break;  // OBS ended
    // Without a pidfd an early exit goes unnoticed, so this only paces the loop until the limit.
    if (pidfd < 0) ::poll(nullptr, 0, 20);
  }
  if (pidfd >= 0) ::close(pidfd);
  // This is the member function, not the system call: it collects the process and resets pid_, so
  // start() can be called again. The log is read after it, when OBS can no longer write.
  kill();
  return "OBS did not open its WebSocket server on port " + std::to_string(port_) + ". Its log ends:\n" + log_tail();
}

// Ends and collects the process, then clears up what it left behind. The negative pid below
// addresses the process group, which exists because spawn made the child its leader.
void RealObs::reap(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Whatever it left in its process group (a crash handler, a helper) goes with it.
  ::kill(-pid_, SIGKILL);
  // Once collected, the pid may be given to another process, so it must not be signalled again.
  pid_ = -1;
  end_session_bus();
}

// OBS has no request that quits it and ends badly on a signal, so it is asked as a window
// manager asks (real_obs_x11.cpp).
bool RealObs::close_window() { return close_main_window(pid_); }

void RealObs::quit() {
  if (pid_ <= 0) return;
  // A close that doesn't end OBS within the limit ends it by force: a test never hangs on it.
  if (close_window()) {
    // A pidfd becomes readable when the process ends, which allows a wait with a limit of 20 s;
    // waitpid has no timeout. The child stays uncollected until reap, where SIGKILL has no effect
    // on a process that has already ended.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd >= 0) {
      ::poll(&p, 1, 20'000);
      ::close(pidfd);
    }
  }
  reap(SIGKILL);
}
void RealObs::kill() { reap(SIGKILL); }

// Without a session bus in its environment, a Qt program starts one through dbus-launch and
// notes it under HOME; it outlives the program unless ended here.
void RealObs::end_session_bus() {
  std::error_code ec;
  auto dir = root_ / "home" / ".dbus" / "session-bus";
  if (!fs::is_directory(dir, ec)) return;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("DBUS_SESSION_BUS_PID=")) {
        // 21 is the length of "DBUS_SESSION_BUS_PID=", so the number starts right after it. atol
        // gives 0 when no number follows.
        pid_t bus = static_cast<pid_t>(std::atol(line.c_str() + 21));
        // For kill, 0 means the caller's own group and -1 nearly every process, and 1 is init; the
        // check keeps all of them out.
        if (bus > 1) ::kill(bus, SIGTERM);
      }
    // The note goes too, so a later stop doesn't signal a pid that may have been reused.
    fs::remove(e.path(), ec);
  }
}

// Keeps the last `bytes` bytes, which may begin mid-line: 5000 bytes with the default of 4000
// start at offset 1000. A log that can't be opened gives an empty text.
std::string RealObs::log_tail(std::size_t bytes) const {
  std::ifstream in(root_ / "obs.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

json::array peer(const RealObs& obs, const std::vector<std::pair<std::string, json::object>>& requests) {
  json::array list;
  for (auto& [type, data] : requests) list.push_back(json::array{json::value(type), data});
  // Repeats one reason for each request, so the result always has as many entries as `requests`
  // and callers can index it without checking.
  auto failed = [&](const std::string& why) {
    json::array out;
    for (std::size_t i = 0; i < requests.size(); ++i) out.push_back(json::object{{"ok", false}, {"code", nullptr}, {"error", why}});
    return out;
  };
  if (!fs::exists(fs::path(TESSORAY_OBS_PEER_MODULES) / "obs-websocket-js"))
    return failed("obs-websocket-js is not installed (npm ci in bench/obs_websocket_js)");
  std::string out;
  // The exit status is ignored and the output judged instead. If node can't be executed there is
  // no output, the parse fails, and every request gets an error.
  run({"node", TESSORAY_OBS_PEER, TESSORAY_OBS_PEER_MODULES, obs.url(), obs.password(), json::serialize(list)}, &out);
  boost::system::error_code ec;
  auto v = json::parse(out, ec);
  // Errors share the pipe with the answers, so any stray line makes the parse fail and its text
  // ends up in the reported reason.
  if (ec || !v.is_array() || v.get_array().size() != requests.size()) return failed("obs-websocket-js said: " + out);
  return v.get_array();
}

// If the sink can't be loaded, the constructor returns early with module_ empty and player_ at -1:
// ok() is false and the destructor has nothing to undo.
SteadyTone::SteadyTone(std::string sink, double frequency, double amplitude) : sink_(std::move(sink)) {
  std::string out;
  if (run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink_,
           "sink_properties=device.description=" + sink_},
          &out) != 0)
    return;
  // pactl prints the module's index; keeping the leading digits turns "27\n" into "27", the form
  // unload-module takes.
  module_ = out.substr(0, out.find_first_not_of("0123456789"));
  // Ten minutes of tone, longer than any test program runs, made by sox and played by pacat;
  // both end with the tone (their own process group).
  char cmd[512];
  std::snprintf(cmd, sizeof cmd,
                "sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw - synth 600 sine %g vol %g | "
                "exec pacat --raw --rate=48000 --channels=2 --format=s16le --device=%s",
                frequency, amplitude, sink_.c_str());
  // player_ is the shell's pid and also the id of the group that holds sox and pacat.
  player_ = spawn({"sh", "-c", cmd}, {}, std::nullopt);
}

// The whole group is killed, since ending the shell alone would leave the pipeline playing. The
// sink is unloaded last, when nothing plays into it any more.
SteadyTone::~SteadyTone() {
  if (player_ > 0) {
    ::kill(-player_, SIGKILL);
    int status = 0;
    ::waitpid(player_, &status, 0);
  }
  if (!module_.empty()) run({"pactl", "unload-module", module_});
}

}  // namespace tessoray::test
