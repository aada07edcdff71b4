// Feeds arbitrary bytes to the chat answer reader and to the Boost.JSON reading of the same
// text: both must accept or refuse alike and give the same records; a read over the records an
// earlier input left must give the fresh read's records; the page text written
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

// Boost.JSON 1.81 reads numbers with a fraction or an exponent only to within a unit in the
// last place ("0e400" even as not a number), where simdjson reads them exactly, so the whole-number
// check on a time-out can then go either way. The readers' time-outs are compared whenever every
// "timeoutMs" in the text is written as a plain whole number of at most 15 digits.
static bool plain_timeouts(const std::string& text) {
  static constexpr std::string_view key = "\"timeoutMs\"";
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    auto i = at + key.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == ':')) ++i;
    std::size_t digits = 0;
    while (i + digits < text.size() && text[i + digits] >= '0' && text[i + digits] <= '9') ++digits;
    char next = i + digits < text.size() ? text[i + digits] : ',';
    if ((digits == 0 && next == '-') || digits > 15 || next == '.' || next == 'e' || next == 'E') return false;
  }
  return true;
}

// Boost.JSON 1.81 refuses a number whose exponent overflows its counter ("0e4123…", zero
// however it is scaled), which simdjson reads; in any field, that alone may make the two
// readers differ on accepting the answer. Exponents of at most 4 digits are compared.
static bool long_exponent(const std::string& text) {
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if ((text[i] != 'e' && text[i] != 'E') || !((text[i - 1] >= '0' && text[i - 1] <= '9') || text[i - 1] == '.')) continue;
    auto j = i + 1;
    if (text[j] == '+' || text[j] == '-') ++j;
    std::size_t digits = 0;
    while (j + digits < text.size() && text[j + digits] >= '0' && text[j + digits] <= '9') ++digits;
    if (digits > 4) return true;
  }
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto fast = chat_reader::read(text, "vid", 42);
  require(text.size() == size && text.compare(0, size, reinterpret_cast<const char*>(data), size) == 0);
  // The same text read over what the inputs before it left, as a session reads each poll
  // over the last one: it must end as the fresh read.
  static chat_reader::Read kept;
  for (auto& m : kept.answer.batch.messages) m.streamId = "earlier";
  kept.answer.batch.backlog = true;
  chat_reader::read(text, "vid", 42, kept);
  require(kept.outcome == fast.outcome && kept.answer.batch.messages == fast.answer.batch.messages &&
          kept.answer.batch.removedIds == fast.answer.batch.removedIds &&
          kept.answer.batch.removedAuthors == fast.answer.batch.removedAuthors &&
          kept.answer.batch.videoId == fast.answer.batch.videoId && !kept.answer.batch.backlog &&
          kept.answer.next == fast.answer.next && kept.answer.timeout_ms == fast.answer.timeout_ms &&
          kept.answer.timed == fast.answer.timed);
  auto ref = chat_reader::read_with_boost(text, "vid", 42);
  require(fast.outcome == ref.outcome || long_exponent(text));
  if (fast.outcome != ref.outcome) return 0;
  const auto& a = fast.answer;
  const auto& b = ref.answer;
  // A long exponent can change what Boost.JSON reads in a field as well as whether it accepts
  // the answer ("0e400926756" as a colour: zero to simdjson), so such answers' records aren't
  // compared either.
  const bool compared = !long_exponent(text);
  require(!compared || a.batch.messages == b.batch.messages);
  require(!compared || a.batch.removedIds == b.batch.removedIds);
  require(!compared || a.batch.removedAuthors == b.batch.removedAuthors);
  require(!compared || (a.next == b.next && a.timed == b.timed));
  require(!compared || a.timeout_ms == b.timeout_ms || !plain_timeouts(text));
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
