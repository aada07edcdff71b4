// The HTTP client's transfers: one hop of a request as curl carries it, and the engine, the
// process-wide curl multi handle and the thread that drives it (http_transfer.cpp). Only the
// client (http.cpp) includes this.
#pragma once
#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/http.hpp"

namespace tessoray::util::http_detail {

namespace asio = boost::asio;

// Header names and values as the client and the transfers read them.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What one network exchange (one hop of a request) produced.
struct HopResult {
  CURLcode code = CURLE_OK;
  bool too_large = false;
  bool cancelled = false;
  bool stalled = false;
  bool stopped = false;
  // A connection was refused by the client's address rule before it was made.
  bool address_refused = false;
  std::string error;
  long status = 0;
  HttpHeaders headers;
  std::string body;
  std::string redirect_url;
  std::string effective_url;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// One hop in flight. Owned by the engine while curl has it; its buffers are what curl
// reads from and writes into.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_slist* connect_to_list = nullptr;
  // The client's rule for the address of each connection (none: every address).
  std::function<bool(std::string_view)> allow_address;
  std::string url;
  std::string method;
  std::string request_body;
  std::size_t limit = 0;
  HttpHeadFn on_head;
  HttpPieceFn on_piece;
  bool streaming = false;  // this answer's body goes to on_piece
  std::uint64_t delivered = 0;
  // Nothing received for this long ends the transfer (0: never); engine thread only.
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point last_activity{};
  HopResult result;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::move_only_function<void(HopResult)> on_done;
  // The context the awaiting coroutine runs on; its runtime abandons the transfer when it
  // stops, so a late completion never reaches a context that is gone.
  const void* context = nullptr;

  // Gives the easy handle back to the kept ones and frees the lists.
  ~Transfer();

  void complete() {
    if (!on_done) return;
    auto done = std::move(on_done);
    on_done = nullptr;
    done(std::move(result));
  }
};

// A kept easy handle (or a new one), reset to curl_easy_init's state.
CURL* take_easy_handle();

// Curl's callbacks for a transfer's body and headers (`user` is the Transfer).
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user);

// The engine: none when libcurl's multi handle could not be made.
class Engine;
std::shared_ptr<Engine> shared_engine();
// Hands a transfer to the engine's thread; its `on_done` is called once, from that thread.
void submit(Engine& engine, std::shared_ptr<Transfer> t);
// Takes a transfer back from curl; it completes as cancelled.
void cancel(Engine& engine, std::shared_ptr<Transfer> t);

// Awaits one hop. The awaiting coroutine's executor is kept busy while curl works, so a
// runtime does not run out of work under a pending request; cancelling the coroutine's
// operation removes the transfer from curl.
template <class Token>
auto async_hop(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(HopResult)>(
      [](auto handler, std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([we = std::weak_ptr<Engine>(engine), wt = std::weak_ptr<Transfer>(t)](
                          asio::cancellation_type) {
            auto e = we.lock();
            auto tr = wt.lock();
            if (e && tr) cancel(*e, std::move(tr));
          });
        }
        auto ex = asio::get_associated_executor(handler);
        t->context = static_cast<const void*>(&static_cast<asio::execution_context&>(asio::query(ex, asio::execution::context)));
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        t->on_done = [handler = std::move(handler), work = std::move(work)](HopResult r) mutable {
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        };
        submit(*engine, std::move(t));
      },
      token, std::move(engine), std::move(t));
}

}  // namespace tessoray::util::http_detail
