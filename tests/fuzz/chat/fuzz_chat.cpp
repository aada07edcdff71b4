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

// Boost.JSON 1.81 reads numbers of many digits to within a unit in the last place, where
// simdjson reads them exactly; a whole-number check on such a value can then go either way
// ("4006666666666667.666…" is 4006666666666667.5 exactly, 4006666666666668 for Boost), so the
// two readers are compared on it only when no number of 16 or more digits is in the text.
static bool has_long_number(const std::string& text) {
  std::size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits >= 16) return true;
    } else if (c != '.') {
      digits = 0;
    }
  }
  return false;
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
  require(a.next == b.next && a.timed == b.timed);
  require(a.timeout_ms == b.timeout_ms || has_long_number(text));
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
