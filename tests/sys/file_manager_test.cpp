// The file-manager stand-ins on the test's own session bus and XDG folders: a file shown
// selected through org.freedesktop.FileManager1 (a recording fake owns the name), and without
// a file manager its folder opened by the default handler of folders (a recording entry).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "bus_kit.hpp"
#include "sys/file_manager.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace fs = std::filesystem;

fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_TRUE(v && *v) << name;
  return v ? fs::path(v) : fs::path();
}

// The default handler of folders is a script that writes its arguments into a pipe.
struct RecordingHandler {
  TempDir dir;
  fs::path fifo = dir / "opened.fifo";
  int fd = -1;
  RecordingHandler() {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write, so the pipe never reports its writer gone while the handler starts.
    fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    auto script = dir / "recorder.sh";
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fifo.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    write_text(env_dir("XDG_DATA_HOME") / "applications" / "tessoray-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                   " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
    write_text(env_dir("XDG_CONFIG_HOME") / "mimeapps.list",
               "[Default Applications]\ninode/directory=tessoray-recorder.desktop\n");
  }
  ~RecordingHandler() {
    if (fd >= 0) ::close(fd);
  }
  // The next line the handler wrote, waiting for it to arrive (up to 20 s).
  std::string next_line() {
    std::string line;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) return "(nothing arrived)";
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
      }
    }
  }
};

std::string uri(const fs::path& p) { return "file://" + p.string(); }

TEST(FileManager, ShowsTheItemThroughTheBusElseOpensItsFolder) {
  RecordingHandler handler;  // before GIO reads the handlers
  TempDir files;
  auto folder = files / "Downloads";
  write_text(folder / "report.csv", "x");

  // No file manager on the bus: the folder opens in the default handler of folders.
  // (The launcher hands a local folder to the handler as its path.)
  ASSERT_TRUE(desk::show_item(folder / "report.csv"));
  EXPECT_EQ(handler.next_line(), folder.string());
  ASSERT_TRUE(desk::open_folder(files.path()));
  EXPECT_EQ(handler.next_line(), files.path().string());

  // With one, the file is shown selected and nothing else opens.
  auto record = files / "shown.txt";
  bus::Child fm{{TESSORAY_FAKE_FILE_MANAGER, record.string()}};
  ASSERT_TRUE(bus::wait_name("", "org.freedesktop.FileManager1"));
  ASSERT_TRUE(desk::show_item(folder / "report.csv"));
  EXPECT_EQ(read_text(record), "ShowItems " + uri(folder / "report.csv") + "\n");
}

}  // namespace
}  // namespace tessoray::test
