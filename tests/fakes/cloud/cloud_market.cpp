/*
 * Serves four fixed items, their SVG pictures, an inventory and a feedback box, with the answers
 * built as JSON from memory. The item list is constant, so the marketplace and picture routes take
 * no lock, while the inventory and feedback routes hold `mu` as they work on the vectors they
 * share with the test. An item goes from the list through `item_json` into the inventory, where it
 * gets a time later than the last one given. Previews and pictures ask `CloudOverlays` first and
 * fall back on the items here.
 */
#include "cloud_market.hpp"

#include <chrono>

#include "cloud_form.hpp"
#include "cloud_overlays.hpp"

namespace tessoray::fakes {
namespace json = boost::json;

namespace {

Response error(int status, const char* code, const std::string& message) {
  return Response::json(json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}}), status);
}

// One catalogue line. `color` is used for the picture alone and isn't part of the item's JSON;
// `settings` is JSON text that `item_json` parses.
struct Item {
  const char* id; const char* kind; const char* name; const char* category; const char* description; const char* color;
  const char* widget; const char* settings;
};
const Item kItems[] = {
    {"neon-goal", "widget", "Neon goal bar", "goals", "A glowing goal bar for your subscriber target.", "#22D3EE", "goal", R"({"title":"Subscriber goal","target":100,"color":"#22D3EE"})"},
    {"cozy-chat", "widget", "Cozy chat box", "chat", "Your chat on stream in soft, warm bubbles.", "#F59E0B", "chat", R"({"lines":6,"color":"#F59E0B"})"},
    {"hype-alerts", "overlay", "Hype alerts", "alerts", "Big, bold alerts for Super Chats and members.", "#FB7185", "alert", R"({"alertText":"{name} {amount}","color":"#FB7185"})"},
    {"midnight", "theme", "Midnight theme", "themes", "Dark blue colours for every widget.", "#1E3A8A", "counter", R"({"label":"Viewers","color":"#93C5FD"})"},
};

// Settings are parsed without an error code, so a text in `kItems` that isn't valid JSON throws
// here, when the item is asked for, and not at start-up.
json::object item_json(const Item& it, const std::string& origin) {
  return json::object{{"id", it.id}, {"kind", it.kind}, {"name", it.name}, {"category", it.category},
                      {"description", it.description}, {"picture", origin + "/market-pictures/" + it.id + ".svg"},
                      {"widget", json::object{{"kind", it.widget}, {"settings", json::parse(it.settings)}}}};
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, and bytes of UTF-8 text are
  // negative where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Length in characters of UTF-8 text.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that start a character by leaving out continuation bytes (10xxxxxx). "é" is
  // C3 A9: C3 masks to C0 and counts, A9 masks to 80 and doesn't, so the length is 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Needs a string `id` on the item; `item_json` and `fill` both set one.
std::string id_of(const json::object& item) { return std::string(item.at("id").as_string()); }

}  // namespace

void CloudMarket::fill(int n, const std::string& origin) {
  std::lock_guard l(mu);
  for (int i = 0; i < n; ++i) {
    // The counter runs on over calls, so ids don't repeat: after fill(3), fill(2) makes
    // goal-look-4 and goal-look-5. The target goes by `i` instead and starts at 10 again in each
    // call.
    const std::string k = std::to_string(++filled);
    json::object item{{"id", "goal-look-" + k}, {"kind", "widget"}, {"name", "Goal look " + k}, {"category", "goals"},
                      {"description", "A goal bar look from an earlier season."},
                      {"picture", origin + "/market-pictures/goal-look-" + k + ".svg"},
                      {"widget", json::object{{"kind", "goal"}, {"settings", json::object{{"title", "Goal " + k}, {"target", 10 * (i + 1)}}}}}};
    // Each a millisecond after the one before, so the order they were added in is the order of their times.
    last_added = std::max(now_ms(), last_added + 1);
    item["addedAt"] = last_added;
    inventory.push_back(std::move(item));
  }
}

// The handlers hold copies of the shared pointers, so the state lives at least as long as the
// routes that use it.
void CloudMarket::add_routes(HttpServer& server, std::shared_ptr<CloudMarket> m, std::shared_ptr<CloudOverlays> overlays,
                             std::string origin, std::function<bool(const Request&)> authorized) {
  auto unauthorized = [] { return error(401, "unauthorized", "no"); };
  // Pictures are fetched by <img>, without the bearer token.
  server.route("GET", "/market-pictures/*", [](const Request& r) {
    std::string_view name = std::string_view(r.path).substr(std::string_view("/market-pictures/").size());
    // The names of overlays and themes are tried first; nothing back means the name may still be
    // one of the items here.
    if (auto catalogue = CloudOverlays::picture(name)) return *catalogue;
    auto svg = [](const std::string& color, const std::string& label) {
      return Response::text("<svg xmlns='http://www.w3.org/2000/svg' width='320' height='180'><rect width='320' height='180' fill='" +
                                color + "'/><text x='16' y='100' font-size='28' fill='white'>" + label + "</text></svg>",
                            200, "image/svg+xml");
    };
    for (const auto& it : kItems)
      if (name == std::string(it.id) + ".svg") return svg(it.color, it.name);
    // The older looks that only the inventory holds.
    if (constexpr std::string_view look = "goal-look-"; name.starts_with(look) && name.ends_with(".svg")) {
      // Cuts out what stands between the prefix and the four characters of ".svg":
      // "goal-look-12.svg" has 16 characters, 16 - 10 - 4 = 2, which gives "12".
      auto n = name.substr(look.size(), name.size() - look.size() - 4);
      // One to five digits are accepted, whether or not `fill` ever made that look, so a picture
      // needs no look into the inventory and no lock.
      if (!n.empty() && n.size() < 6 && n.find_first_not_of("0123456789") == std::string_view::npos)
        return svg("#0E7490", "Goal look " + std::string(n));
    }
    return Response::text("", 404);
  });
  server.route("GET", "/api/v1/market*", [authorized, unauthorized, overlays, origin](const Request& r) {
    if (!authorized(r)) return unauthorized();
    std::string_view p = r.path;
    if (p.starts_with("/api/v1/market/") && p.ends_with("/preview")) {
      // The prefix is 15 characters and "/preview" is 8: "/api/v1/market/midnight/preview" has 31,
      // which leaves the 8 of "midnight".
      std::string id(p.substr(15, p.size() - 15 - 8));
      // An overlay or theme answers with its pieces; an item from `kItems` answers with its widget
      // settings instead.
      if (auto catalogue = overlays->preview(id, origin)) return *catalogue;
      for (const auto& it : kItems)
        if (id == it.id) return Response::json(json::serialize(json::object{{"item", item_json(it, origin)}}));
      return error(404, "not_found", "That item isn't in the marketplace.");
    }
    auto q = query_of(r.query);
    json::array items;
    // The "0" in front gives stoul a digit to read, so an empty or non-numeric value counts as 0
    // rather than throwing, and "012" is still 12. A limit of 0 gives no items, only the total.
    std::size_t offset = q.count("offset") ? std::stoul("0" + q["offset"]) : 0, limit = q.count("limit") ? std::stoul("0" + q["limit"]) : 24, seen = 0;
    for (const auto& it : kItems) {
      // An empty filter is the same as none here: `q[...]` makes an empty entry for a missing
      // name.
      if (!q["kind"].empty() && q["kind"] != it.kind) continue;
      if (!q["category"].empty() && q["category"] != it.category) continue;
      if (!q["q"].empty() && lower(std::string(it.name) + " " + it.description).find(lower(q["q"])) == std::string::npos) continue;
      // `seen` goes up for each item that passed the filters, also for those outside the page, so
      // it ends as the total. With offset=1 and limit=1 on four matches, the first is skipped, the
      // second is taken, the rest are only counted, and the total is 4.
      if (seen++ < offset || items.size() >= limit) continue;
      items.push_back(item_json(it, origin));
    }
    return Response::json(json::serialize(json::object{{"items", std::move(items)}, {"total", seen}}));
  });

  // The inventory: newest first, `limit` (1 to 100, 24 unless given) at a time; `cursor` is the id
  // of the last item of the page before, and the answer's cursor is null on the last page.
  server.route("*", "/api/v1/inventory*", [m, authorized, unauthorized, origin](const Request& r) {
    if (!authorized(r)) return unauthorized();
    // Held to the end of the handler, because the iterators and pointers below point into the
    // inventory and must not outlive a change to it.
    std::lock_guard l(m->mu);
    const std::string_view prefix = "/api/v1/inventory/";
    auto owned = [&](std::string_view id) {
      return std::find_if(m->inventory.begin(), m->inventory.end(), [&](const json::object& o) { return id_of(o) == id; });
    };
    if (r.method == "POST" && r.path == "/api/v1/inventory") {
      boost::system::error_code ec;
      auto body = json::parse(r.body, ec);
      // Stays null for a body that doesn't parse, isn't an object or has no itemId, so those cases
      // end in the same 404 as an unknown id.
      auto* id = !ec && body.is_object() ? body.as_object().if_contains("itemId") : nullptr;
      for (const auto& it : kItems)
        if (id && id->is_string() && id->get_string() == it.id) {
          auto at = owned(it.id);
          // Adding an item that is already owned changes nothing: the answer is the one held, with
          // its first `addedAt`, and still 201.
          if (at == m->inventory.end()) {
            auto item = item_json(it, origin);
            m->last_added = std::max(now_ms(), m->last_added + 1);
            item["addedAt"] = m->last_added;
            m->inventory.push_back(std::move(item));
            // push_back may move the vector's storage, which makes the old iterator invalid, so it
            // is set again.
            at = m->inventory.end() - 1;
          }
          return Response::json(json::serialize(json::object{{"item", *at}}), 201);
        }
      return error(404, "not_found", "That item isn't in the marketplace.");
    }
    if (r.path.starts_with(prefix)) {
      const std::string id = r.path.substr(prefix.size());
      auto at = owned(id);
      if (r.method == "DELETE") {
        // Removing something that isn't there gives the same answer as removing it, so a repeated
        // DELETE does no harm.
        if (at != m->inventory.end()) m->inventory.erase(at);
        return Response::json("{}");
      }
      if (r.method != "GET") return error(405, "method_not_allowed", "Not here.");
      if (at == m->inventory.end()) return error(404, "not_found", "That isn't in your inventory.");
      return Response::json(json::serialize(json::object{{"item", *at}}));
    }
    if (r.method != "GET" || r.path != "/api/v1/inventory") return error(404, "not_found", "no such route");
    auto q = query_of(r.query);
    for (const auto& [k, v] : q) {
      // Unknown names and empty values are refused, unlike in the marketplace list, which ignores
      // them.
      if (k != "kind" && k != "cursor" && k != "limit") return error(400, "invalid", "The inventory takes no " + k + ".");
      if (v.empty()) return error(400, "invalid", "Leave out " + k + " rather than send it empty.");
    }
    std::size_t limit = 24;
    if (q.contains("limit")) {
      const auto& v = q["limit"];
      // At most three digits keeps stoul within range, and the empty text was refused above, so it
      // has a digit to read.
      if (v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos) return error(400, "invalid", "The limit is 1 to 100.");
      limit = std::stoul(v);
      if (limit == 0 || limit > 100) return error(400, "invalid", "The limit is 1 to 100.");
    }
    // Newest first and already filtered by kind, so the cursor and the page below count positions
    // among the matching items only.
    std::vector<const json::object*> mine;
    for (auto it = m->inventory.rbegin(); it != m->inventory.rend(); ++it)
      if (!q.contains("kind") || it->at("kind").as_string() == q["kind"]) mine.push_back(&*it);
    std::size_t from = 0;
    if (q.contains("cursor")) {
      auto at = std::find_if(mine.begin(), mine.end(), [&](const json::object* o) { return id_of(*o) == q["cursor"]; });
      // The cursor names an item, not a position, so it stops working once that item is removed or
      // when the kind asked for no longer includes it.
      if (at == mine.end()) return error(400, "invalid", "That page of your inventory isn't there any more. Start again from the top.");
      from = static_cast<std::size_t>(at - mine.begin()) + 1;
    }
    json::array items;
    for (std::size_t i = from; i < mine.size() && items.size() < limit; ++i) items.push_back(*mine[i]);
    // With five items and a limit of 2, the pages start at 0, 2 and 4. The last holds one item, 4
    // + 1 is not below 5, and the cursor is null.
    const bool more = from + items.size() < mine.size();
    // Taken before `items` is moved away in the answer. `back()` has an item to give: the limit is
    // at least 1, so an empty page means nothing is left and `more` is false.
    json::value cursor = more ? json::value(id_of(items.back().as_object())) : json::value(nullptr);
    return Response::json(json::serialize(json::object{{"items", std::move(items)}, {"cursor", cursor}}));
  });

  // What the streamer tells the makers: a message of 1 to 2,000 characters, with the app's version.
  server.route("POST", "/api/v1/feedback", [m, authorized, unauthorized](const Request& r) {
    if (!authorized(r)) return unauthorized();
    boost::system::error_code ec;
    auto body = json::parse(r.body, ec);
    if (ec || !body.is_object()) return error(400, "validation_error", "Send the feedback as a message.");
    auto* message = body.as_object().if_contains("message");
    if (!message || !message->is_string()) return error(400, "validation_error", "Send the feedback as a message.");
    // Counted in characters, not bytes, so accented text gets the same 2,000 as plain text. Spaces
    // count too.
    auto n = chars(message->get_string());
    if (n == 0) return error(400, "validation_error", "Write what you'd like to tell us first.");
    if (n > 2000) return error(400, "validation_error", "Feedback is at most 2,000 characters.");
    std::lock_guard l(m->mu);
    // The body is kept whole, with whatever other fields came along; only `message` is checked.
    // The id answered is its place in the list, from 1.
    m->feedback.push_back(body.as_object());
    return Response::json(json::serialize(json::object{{"id", "feedback-" + std::to_string(m->feedback.size())}}), 201);
  });
}

}  // namespace tessoray::fakes
