// A stand-in for YouTube's web endpoints on 127.0.0.1: the watch and embed pages, and the
// web-client endpoints "updated_metadata", "live_chat/get_live_chat", "browse" and
// "navigation/resolve_url", answered from recorded fixtures, with scripted failures.
//
// Chat continuations it hands out read "chat.<videoId>.<n>" and metadata ones
// "meta.<videoId>.<n>", so every answer belongs to one video and one step.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace tessoray::fakes {

std::string youtube_fixture(const std::string& name);

class FakeYoutube {
 public:
  FakeYoutube();
  HttpServer& server() { return server_; }
  std::string origin() const { return server_.origin(); }

  // The watch page of `video_id`: "live", "upcoming", "ended", or a page text of its own.
  void set_watch(const std::string& video_id, const std::string& kind_or_page);
  // Answers queued for one video; when a queue runs dry the default answer follows: a live
  // metadata answer, and a chat answer with no items and a 1000 ms timed continuation.
  void queue_metadata(const std::string& video_id, Response r);
  void queue_chat(const std::string& video_id, Response r);
  // The next `count` requests to a path ("/watch", "/embed/", "/youtubei/v1/browse", ...)
  // are answered with `r` instead.
  void fail_next(const std::string& path, Response r, int count = 1);
  // A chat answer holding `items` (each a chat item object), the removals, and the next
  // continuation for `video_id` (none when `next` is negative: chat has ended).
  static std::string chat_answer(const std::string& video_id, const std::vector<std::string>& items, int next,
                                 int timeout_ms = 1000, const std::vector<std::string>& removed_ids = {});
  static std::string text_item(const std::string& id, const std::string& text, std::uint64_t ts_usec = 0);
  // A chat item of `renderer` ("liveChatTextMessageRenderer", "liveChatPaidMessageRenderer", ...)
  // from a viewer (their channel id and name) at `ts_ms`, with the text and any more fields.
  static std::string viewer_item(const std::string& renderer, const std::string& id, const std::string& channel,
                                 const std::string& name, std::uint64_t ts_ms, const std::string& text,
                                 const boost::json::object& extra = {});
  static std::string metadata_answer(const std::string& video_id, bool live, std::uint64_t viewers, int next,
                                     int timeout_ms = 10000);

  std::vector<Request> requests(const std::string& path) const;
  std::size_t count(const std::string& path) const { return requests(path).size(); }

 private:
  Response handle(const Request& req);
  mutable std::mutex mu_;
  std::map<std::string, std::string> watch_;
  std::map<std::string, std::deque<Response>> metadata_, chat_;
  std::map<std::string, std::deque<Response>> failures_;
  std::map<std::string, int> meta_step_;
  HttpServer server_;
};

}  // namespace tessoray::fakes
