// Feeds arbitrary bytes to the chat answer reader and to the Boost.JSON reading of the same
// text: both must accept or refuse alike and give the same records; the page text written
// from the records must be the records' JSON; the picture address fast path must agree with
// the full URI parser.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/url/parse.hpp>

#include "live/chat_reader.hpp"
#include "live/parse.hpp"
#include "live/records.hpp"

using namespace tessoray::live;

static void require(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto fast = chat_reader::read(text, "vid", 42);
  require(text.size() == size && text.compare(0, size, reinterpret_cast<const char*>(data), size) == 0);
  auto ref = chat_reader::read_with_boost(text, "vid", 42);
  require(fast.outcome == ref.outcome);
  const auto& a = fast.answer;
  const auto& b = ref.answer;
  require(a.batch.messages == b.batch.messages);
  require(a.batch.removedIds == b.batch.removedIds);
  require(a.batch.removedAuthors == b.batch.removedAuthors);
  require(a.next == b.next && a.timeout_ms == b.timeout_ms && a.timed == b.timed);
  // The picture address fast path reads only what the full URI grammar reads the same way.
  if (auto host = parse::plain_https_host(text)) {
    auto u = boost::urls::parse_uri(text);
    require(u && u->scheme() == "https" && u->has_authority() && u->encoded_host() == *host);
  }
  if (fast.outcome == chat_reader::Outcome::Chat) {
    auto page = chat_batch_text(a.batch);
    require(page == to_text(to_json(a.batch)));
    boost::system::error_code ec;
    (void)boost::json::parse(page, ec);
    require(!ec);
  }
  return 0;
}
