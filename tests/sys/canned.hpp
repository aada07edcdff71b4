// Canned /proc and /sys trees for the readers of the system's facts.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace tessoray::test::canned {
namespace fs = std::filesystem;

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// /proc/<pid>/stat with the fields the readers use: ppid, utime, stime and rss (pages).
inline void process(const fs::path& root, std::uint32_t pid, std::uint32_t ppid, const std::string& comm,
                    std::uint64_t utime = 0, std::uint64_t stime = 0, std::uint64_t rss_pages = 0,
                    const std::string& cmdline = "") {
  fs::path d = root / "proc" / std::to_string(pid);
  std::string stat = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) +
                     " 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
                     " 0 0 20 0 1 0 100 123456789 " + std::to_string(rss_pages) +
                     " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  put(d / "stat", stat);
  put(d / "cmdline", cmdline);
}

}  // namespace tessoray::test::canned
