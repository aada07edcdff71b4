// Writing a book's file: through a temporary renamed over it, as a new file never over one,
// and the delayed save of one file.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "points/books.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace tessoray::points {
namespace fs = std::filesystem;

namespace {
// A new file only: a name already there is an error.
Status write_whole_new(const fs::path& p, std::string_view text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_EXCL, 0600);
  if (fd < 0) return std::unexpected(AppError::files(std::error_code(errno, std::generic_category())));
  if (auto ec = util::write_synced(fd, text)) {
    std::error_code ignore;
    fs::remove(p, ignore);
    return std::unexpected(AppError::files(ec));
  }
  return {};
}
}  // namespace

Status write_through_tmp(const fs::path& target, std::string_view text) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  auto tmp = target;
  tmp.replace_extension(".json.tmp");
  if (auto failed = util::replace_through(tmp, target, text)) {
    fs::remove(tmp, ec);
    return std::unexpected(AppError::files(failed));
  }
  return {};
}

Status write_new_file(const fs::path& target, std::string_view text) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  static std::atomic<std::uint64_t> counter{0};
  auto tmp = target.parent_path() /
             ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
              std::to_string(counter.fetch_add(1)) + ".tmp");
  if (auto r = write_whole_new(tmp, text); !r) return r;
  // link() refuses an existing name, so a copy already there is never replaced.
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    return std::unexpected(AppError::files(std::error_code(err, std::generic_category())));
  }
  fs::remove(tmp, ec);
  util::sync_folder(target.parent_path());
  return {};
}


SaveTarget::SaveTarget(fs::path path, std::optional<std::string> damaged, util::Runtime* runtime, util::Clock* clock)
    : path_(std::move(path)), runtime_(runtime), clock_(clock), damaged_(std::move(damaged)),
      writer_(write_through_tmp) {}

void SaveTarget::set_writer(Writer w) {
  std::lock_guard l(write_mu_);
  writer_ = std::move(w);
}

void SaveTarget::request(std::shared_ptr<void> owner) {
  if (path_.empty() || pending_.exchange(true)) return;
  if (!runtime_ || !clock_) return;  // nothing to wait on: the exit save writes it
  try {
    boost::asio::co_spawn(
        runtime_->executor(),
        [this, owner = std::move(owner)]() -> boost::asio::awaitable<void> {
          co_await clock_->sleep_for(kDelay);
          auto job = [this] { write_now(); };
          co_await runtime_->run_blocking(std::move(job));
        },
        boost::asio::detached);
  } catch (...) {
    // Leave the flag clear so that the next change tries again.
    pending_ = false;
  }
}

void SaveTarget::flush() { write_now(); }

void SaveTarget::write_now() {
  std::lock_guard l(write_mu_);
  // An earlier writer (the exit save, or a save that woke first) may have taken this one's
  // changes already.
  if (!pending_.exchange(false)) return;
  std::string text = snapshot_ ? snapshot_() : std::string();
  if (damaged_) {
    std::error_code ec;
    if (fs::exists(path_, ec)) {
      // Kept under a name of its own; an earlier damaged copy is never replaced.
      fs::path aside;
      for (int n = 1; n < 1000; ++n) {
        aside = path_;
        aside += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
        if (::link(path_.c_str(), aside.c_str()) == 0) break;
        if (errno != EEXIST) {
          aside.clear();
          break;
        }
        aside.clear();
      }
      if (aside.empty() || ::unlink(path_.c_str()) != 0) {
        if (!aside.empty()) fs::remove(aside, ec);
        util::log("points", path_.filename().string() + " couldn't be read (" + *damaged_ +
                                ") and couldn't be moved aside; it is left as it is and not saved over");
        return;
      }
      util::log("points", path_.filename().string() + " couldn't be read (" + *damaged_ + "); it was kept as " +
                              aside.filename().string() + " and the book is saved anew");
    }
    damaged_.reset();
  }
  if (writer_(path_, text)) writes_.fetch_add(1);
}
}  // namespace tessoray::points
