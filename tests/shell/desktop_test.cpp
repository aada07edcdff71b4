// The app-link handler that `make run` registers: a program in a folder whose name needs the
// Desktop Entry quoting is still started with the link as its one argument by GLib's
// launcher, and a plain path stays unquoted so that xdg-open without a desktop session
// (which splits the Exec value on spaces) starts it too. Everything happens in the test's
// private XDG folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace fs = std::filesystem;

const std::string kLink = "tessoray://auth/callback?state=s-1&code=a%2Bb";

// What a program writes into a FIFO (opened before it starts), up to its end of writing.
class Fifo {
 public:
  explicit Fifo(fs::path p) : path_(std::move(p)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~Fifo() { ::close(fd_); }
  const fs::path& path() const { return path_; }
  // Until the one writer has come and gone, or 20 s passed.
  std::string read_all() {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        seen = true;
      } else if (n == 0 && seen) {
        break;
      }
    }
    return out;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

std::string desktop_file() {
  return read_text(fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / "app.tessoray.desktop.desktop");
}

std::string exec_line(const std::string& entry) {
  auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  auto end = entry.find('\n', at + 1);
  return entry.substr(at + 1, end - at - 1);
}

struct Folder {
  const char* name;
  bool plain;  // no character that needs quoting
};

TEST(DesktopEntry, TheLinkReachesTheProgramWhateverItsFolderIsCalled) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr);
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("DESKTOP_SESSION");
  const Folder folders[] = {
      {"plain-folder", true},       {"with space", false},   {"quote\"d", false},  {"dollar$HOME", false},
      {"back\\slash", false},       {"tick`tock", false},    {"single'quote", false},
      {"semi;amp&(paren)|pipe", false}, {"tilde~star*what?#", false}, {"tab\there", false},
      {"less<more>", false},
  };
  TempDir dir;
  const std::string script = std::string(TESSORAY_SOURCE_DIR) + "/tools/desktop/install-desktop.sh";
  int n = 0;
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.name);
    const fs::path folder = dir / f.name;
    fs::create_directories(folder);
    // The stand-in for the program: writes each of its arguments on a line into the FIFO
    // named in its environment.
    const fs::path program = folder / "tessoray";
    write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TESSORAY_ARGS_FIFO\"\n");
    fs::permissions(program, fs::perms::owner_all);

    std::string out;
    ASSERT_EQ(run_command({"bash", script, program.string()}, &out), 0) << out;
    const std::string exec = exec_line(desktop_file());
    if (f.plain) {
      EXPECT_EQ(exec, "Exec=" + program.string() + " %u");
    }

    // GLib's launcher follows the Desktop Entry rules to the letter.
    Fifo fifo(dir / ("args-" + std::to_string(++n)));
    setenv("TESSORAY_ARGS_FIFO", fifo.path().c_str(), 1);
    out.clear();
    ASSERT_EQ(run_command({"gio", "open", kLink}, &out), 0) << exec << "\n" << out;
    EXPECT_EQ(fifo.read_all(), kLink + "\n") << exec;

    // xdg-open without a desktop session reads only a plain path.
    if (f.plain) {
      Fifo again(dir / ("args-" + std::to_string(++n)));
      setenv("TESSORAY_ARGS_FIFO", again.path().c_str(), 1);
      out.clear();
      EXPECT_EQ(run_command({"xdg-open", kLink}, &out), 0) << exec << "\n" << out;
      EXPECT_EQ(again.read_all(), kLink + "\n") << exec;
    }
  }
}

}  // namespace
}  // namespace tessoray::test
