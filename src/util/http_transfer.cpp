// The HTTP client's transfers on libcurl: the kept easy handles, curl's callbacks, and the
// engine. One curl multi handle serves every client of the process, owned by one dedicated
// thread that waits in curl_multi_poll (http.cpp says why).
#include "util/http_transfer.hpp"

#include <boost/asio/co_spawn.hpp>

#include "util/async/wake_batch.hpp"

#include <atomic>
#include <charconv>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessoray::util {

namespace http_detail {

namespace {

// Easy handles kept for the next requests. A new handle per request cost the transfer thread
// an allocation and set-up of curl's whole per-transfer state each time; a kept one is reset
// to the state curl_easy_init gives (every option, callback, private pointer and header list
// back to its default) before it is kept, so nothing of one request reaches the next.
class EasyPool {
 public:
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  // `e` must not be in a multi handle.
  void give_back(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKept) {
        idle_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  // Enough for every client's usual requests in flight at once (the plugins' 8 among them).
  static constexpr std::size_t kKept = 16;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

EasyPool& easy_pool() {
  static EasyPool* const pool = new EasyPool();  // never destroyed, like the engine
  return *pool;
}

}  // namespace

Transfer::~Transfer() {
  // Curl lets go of the lists with the reset, so they are freed after it.
  if (easy) easy_pool().give_back(easy);
  if (header_list) curl_slist_free_all(header_list);
  if (resolve_list) curl_slist_free_all(resolve_list);
  if (connect_to_list) curl_slist_free_all(connect_to_list);
}

CURL* take_easy_handle() { return easy_pool().take(); }

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  if (t->streaming) {
    if (t->delivered + len > t->limit) {
      t->result.too_large = true;
      return 0;
    }
    t->delivered += len;
    if (!t->on_piece(std::string_view(data, len))) {
      t->result.stopped = true;
      return 0;
    }
    return len;
  }
  // The limit holds while reading: the piece that would pass it is refused, which makes
  // curl abort the transfer, so no more than the limit is ever held.
  if (t->result.body.size() + len > t->limit) {
    t->result.too_large = true;
    return 0;
  }
  t->result.body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx, or the real one): only the last one's headers count.
    t->result.headers.clear();
    return len;
  }
  std::string_view trimmed = trim(line);
  if (trimmed.empty()) {
    // An announced length beyond the limit is refused before any body is read. Only an
    // unencoded length says how large the body will be once decoded.
    std::optional<std::string> length, encoding;
    for (const auto& [k, v] : t->result.headers) {
      if (k == "content-length" && !length) length = v;
      if (k == "content-encoding" && !encoding) encoding = v;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    bool has_body = t->method != "HEAD" && status >= 200 && status != 204 && status != 304;
    std::optional<std::uint64_t> announced;
    if (has_body && length && (!encoding || iequals(*encoding, "identity"))) {
      std::uint64_t value = 0;
      auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && p == length->data() + length->size()) announced = value;
      if (announced && *announced > t->limit) {
        t->result.too_large = true;
        return 0;
      }
    }
    if (t->on_piece && status >= 200 && status <= 299 && t->method != "HEAD") {
      t->streaming = true;
      if (t->on_head && !t->on_head(HttpHead{static_cast<int>(status), t->result.headers}, announced)) {
        t->result.stopped = true;
        return 0;
      }
    }
    return len;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;  // folded or malformed line: skipped
  t->result.headers.emplace_back(lower(trim(trimmed.substr(0, colon))),
                                 std::string(trim(trimmed.substr(colon + 1))));
  return len;
}

// The start batch open on this thread, and whether a request started in it still owes the
// transfer thread its wake-up.
thread_local bool start_batch_open = false;
thread_local bool start_wake_owed = false;

// Whether the engine was ever made: stopping or abandoning before any request makes none.
static std::atomic<bool> g_engine_made{false};

// The process-wide curl multi handle and the thread that drives it. Clients share it
// (and so its connection cache); it lives while any client does. The thread starts with
// the first request, so building clients opens nothing.
class Engine {
 public:
  static std::shared_ptr<Engine> shared() {
    // One engine for the life of the process, never destroyed: a completion can drop the
    // last client on the engine's own thread (a task finishing after the runtime stopped),
    // and an engine that joined its own thread there would end the process.
    static Engine* const engine = new Engine();
    g_engine_made = true;
    if (!engine->multi_) return nullptr;
    return std::shared_ptr<Engine>(engine, [](Engine*) {});
  }

  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& t : incoming_) fail(*t, "the HTTP client was closed");
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      fail(*t, "the HTTP client was closed");
    }
    curl_multi_cleanup(multi_);
  }

  void submit(std::shared_ptr<Transfer> t) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        fail(*t, "the HTTP client was closed");
        return;
      }
      // A queue that already held requests has a wake-up on its way that the thread has not
      // answered yet (it empties the queue after waking): a burst of requests costs one.
      wake = incoming_.empty();
      incoming_.push_back(std::move(t));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    if (!wake) return;
    if (start_batch_open) start_wake_owed = true;
    else curl_multi_wakeup(multi_);
  }

  void wake() { curl_multi_wakeup(multi_); }

  // Drops, without completing them, the transfers awaited on `context`; returns once the
  // engine's thread has let go of them.
  void abandon(const void* context) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable() || stopping_) return;
      abandons_.push_back({context, done});
    }
    curl_multi_wakeup(multi_);
    f.wait();
  }

  // Ends the thread for good, leaving what it drove as it is: the transfers still running are
  // never completed (the program is ending) and later requests fail at once.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    multi_ = curl_multi_init();
    // Each request is an easy handle of its own, removed when it ends, and curl sizes its
    // connection cache by the handles it holds: with the default, a burst's connections were
    // closed as its last answers came in and the next burst paid a new TLS handshake each.
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  }

  static void fail(Transfer& t, std::string why, bool cancelled = false) {
    t.result.code = CURLE_OPERATION_TIMEDOUT;
    if (!t.result.stalled) t.result.code = CURLE_ABORTED_BY_CALLBACK;
    t.result.error = std::move(why);
    t.result.cancelled = cancelled;
    t.complete();
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    auto t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    HopResult& r = t->result;
    r.code = code;
    if (code != CURLE_OK) r.error = t->errbuf[0] ? t->errbuf : curl_easy_strerror(code);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
    char* s = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &s) == CURLE_OK && s) r.redirect_url = s;
    s = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &s) == CURLE_OK && s) r.effective_url = s;
    long header_size = 0, request_size = 0;
    curl_off_t down = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_size);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    // Traffic as it crossed the wire: the request size counts everything written (request
    // line, headers, body); received is the answer's headers plus its body before decoding.
    r.sent = static_cast<std::uint64_t>(std::max<long>(request_size, 0));
    r.received = static_cast<std::uint64_t>(std::max<long>(header_size, 0)) +
                 static_cast<std::uint64_t>(std::max<curl_off_t>(down, 0));
    t->complete();
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> incoming, cancels;
      std::vector<Abandon> abandons;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        incoming.swap(incoming_);
        cancels.swap(cancels_);
        abandons.swap(abandons_);
      }
      for (auto& a : abandons) {
        std::erase_if(incoming, [&](const auto& t) { return t->context == a.context; });
        for (auto it = active_.begin(); it != active_.end();) {
          if (it->second->context == a.context) {
            curl_multi_remove_handle(multi_, it->first);
            it->second->on_done = nullptr;
            it = active_.erase(it);
          } else {
            ++it;
          }
        }
        a.done->set_value();
      }
      for (auto& t : incoming) {
        t->last_activity = std::chrono::steady_clock::now();
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          fail(*t, "the request could not be started");
          continue;
        }
        active_.emplace(t->easy, std::move(t));
      }
      for (auto& t : cancels) {
        auto it = active_.find(t->easy);
        if (it == active_.end() || it->second != t) continue;  // already finished
        active_.erase(it);
        curl_multi_remove_handle(multi_, t->easy);
        fail(*t, "the request was cancelled", true);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int wait_ms;
      {
        // The transfers that ended in this turn wake their waiting threads once, after the
        // last of them: a plugin with eight answers in one turn wakes once for all eight.
        WakeBatch batch;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
          if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
        wait_ms = end_stalled();
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Ends the transfers that received nothing within their stall limit; gives how long the
  // loop may wait before the next one could stall (at most a second).
  int end_stalled() {
    using namespace std::chrono;
    auto now = steady_clock::now();
    milliseconds wait{1000};
    std::vector<CURL*> stalled;
    for (auto& [easy, t] : active_) {
      if (t->stall.count() <= 0) continue;
      auto left = duration_cast<milliseconds>(t->last_activity + t->stall - now);
      if (left.count() <= 0) stalled.push_back(easy);
      else wait = std::min(wait, left + milliseconds(1));
    }
    for (CURL* easy : stalled) {
      auto it = active_.find(easy);
      auto t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      t->result.stalled = true;
      fail(*t, "the transfer timed out: nothing arrived for " + std::to_string(t->stall.count()) + " ms");
    }
    return static_cast<int>(std::max<long>(1, wait.count()));
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  struct Abandon {
    const void* context;
    std::shared_ptr<std::promise<void>> done;
  };
  std::vector<Abandon> abandons_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // curl thread only
};

std::shared_ptr<Engine> shared_engine() { return Engine::shared(); }
void submit(Engine& engine, std::shared_ptr<Transfer> t) { engine.submit(std::move(t)); }
void cancel(Engine& engine, std::shared_ptr<Transfer> t) { engine.cancel(std::move(t)); }

}  // namespace http_detail

HttpStartBatch::HttpStartBatch() : outer_(!http_detail::start_batch_open) { http_detail::start_batch_open = true; }

HttpStartBatch::~HttpStartBatch() {
  using namespace http_detail;
  if (!outer_) return;
  start_batch_open = false;
  if (!std::exchange(start_wake_owed, false)) return;
  if (auto e = Engine::shared()) e->wake();
}

void abandon_requests(const void* context) {
  using namespace http_detail;
  if (!g_engine_made.load()) return;  // no request was ever made
  if (auto e = Engine::shared()) e->abandon(context);
}

void stop_http_engine() {
  using namespace http_detail;
  if (!g_engine_made.load()) return;
  if (auto e = Engine::shared()) e->stop();
}

}  // namespace tessoray::util
