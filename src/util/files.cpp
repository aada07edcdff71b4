#include "util/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

namespace tessoray::util {
namespace fs = std::filesystem;

std::error_code write_synced(int fd, std::string_view bytes) {
  std::error_code ec;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Without this, a power cut soon after the rename can leave the new name on an empty or
  // partly written file: the rename may reach the disk before the bytes do.
  if (!ec && ::fsync(fd) != 0) ec = std::error_code(errno, std::system_category());
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::system_category());
  return ec;
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::error_code replace_through(const fs::path& tmp, const fs::path& target, std::string_view bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::system_category());
  if (auto ec = write_synced(fd, bytes)) return ec;
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return ec;
  sync_folder(target.parent_path());
  return {};
}

std::error_code write_file_atomic(const fs::path& target, std::string_view bytes) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(rng() % 1000000) + ".tmp";
  std::error_code ec = replace_through(tmp, target, bytes);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
  }
  return ec;
}

}  // namespace tessoray::util
