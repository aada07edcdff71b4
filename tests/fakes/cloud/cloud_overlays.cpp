/*
 * Offers a fixed catalogue of overlays and themes, lets the user copy an entry, and builds the
 * document of each copied piece when it is asked for. A copy stores only the id of its entry; the
 * asset id holds the copy and the member's index, and the content route takes it apart again to
 * find both. `mu` guards the copies, their counter, the missing assets and the revisions, while
 * the catalogue is constant and read without it. `preview` and `picture` are for the marketplace
 * routes, which try them before their own items.
 */
#include "cloud_overlays.hpp"

#include "cloud_form.hpp"

#include <cctype>
#include <string_view>

namespace tessoray::fakes {
namespace json = boost::json;

namespace {

Response error(int status, const char* code, const std::string& message) {
  return Response::json(json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}}), status);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One piece of an entry: its canvas size, and the label and data field of the counter drawn on it.
struct Member { const char* name; int width; int height; const char* label; const char* field; };
struct Entry {
  const char* id; const char* kind; const char* name; const char* category; const char* description; const char* color;
  // An initializer_list only points at its elements, which live as long as the entry it was
  // written in. Entries therefore stay in `kCatalog` and are passed on by pointer.
  std::initializer_list<Member> members;
};
// A small catalogue: two overlays and a theme of two members, each member a document of one layer.
const Entry kCatalog[] = {
    {"starting-soon", "overlay", "Starting soon", "scenes", "A calm card with your viewer count while you get ready.", "#A78BFA",
     {{"Starting soon", 1920, 1080, "Starting soon", "viewers"}}},
    {"sub-counter", "overlay", "Subscriber counter", "counters", "Your subscriber count in a clean bar.", "#34D399",
     {{"Subscriber counter", 600, 120, "Subscribers", "subscribers"}}},
    {"aurora", "theme", "Aurora theme", "themes", "Two scenes in northern-light greens: starting and live.", "#22D3EE",
     {{"Aurora starting", 1920, 1080, "Starting", "viewers"}, {"Aurora live", 1920, 1080, "Live", "likes"}}},
};

// The pointer is into the constant catalogue and stays valid; null means an unknown id.
const Entry* entry(std::string_view id) {
  for (const auto& e : kCatalog)
    if (id == e.id) return &e;
  return nullptr;
}

json::object item_json(const Entry& e, const std::string& origin) {
  return json::object{{"id", e.id}, {"kind", e.kind}, {"name", e.name}, {"category", e.category},
                      {"description", e.description}, {"picture", origin + "/market-pictures/" + e.id + ".svg"}};
}

// An asset is "<copy>-<member index>".
std::string asset_of(const std::string& copy, std::size_t i) { return copy + "-" + std::to_string(i); }

}  // namespace

std::optional<Response> CloudOverlays::picture(std::string_view name) {
  for (const auto& e : kCatalog)
    if (name == std::string(e.id) + ".svg")
      return Response::text(std::string("<svg xmlns='http://www.w3.org/2000/svg' width='320' height='180'><rect width='320' height='180' fill='") +
                                e.color + "'/><text x='16' y='100' font-size='28' fill='white'>" + e.name + "</text></svg>",
                            200, "image/svg+xml");
  return std::nullopt;
}

// Reads the catalogue only, so it needs no lock. Nothing back tells the caller to look among its
// own items before answering 404.
std::optional<Response> CloudOverlays::preview(const std::string& id, const std::string& origin) const {
  const Entry* e = entry(id);
  if (!e) return std::nullopt;
  json::array pieces;
  for (const auto& m : e->members) pieces.push_back(json::object{{"name", m.name}, {"width", m.width}, {"height", m.height}});
  return Response::json(json::serialize(json::object{{"item", item_json(*e, origin)}, {"pieces", std::move(pieces)}}));
}

void CloudOverlays::add_routes(HttpServer& server, std::shared_ptr<CloudOverlays> o, std::string origin,
                               std::function<bool(const Request&)> authorized) {
  auto unauthorized = [] { return error(401, "unauthorized", "no"); };
  server.route("GET", "/api/v1/catalog/overlays", [o, origin, authorized, unauthorized](const Request& r) {
    if (!authorized(r)) return unauthorized();
    auto q = query_of(r.query);
    for (const auto& [k, v] : q)
      if (v.empty()) return error(400, "invalid", "Leave out " + k + " rather than send it empty.");
    // Empty values were refused above, so the leading "0" is there for text that isn't a number:
    // offset=abc reads as 0 and is accepted, while limit=abc reads as 0 and is refused below.
    std::size_t offset = q.contains("offset") ? std::stoul("0" + q["offset"]) : 0;
    std::size_t limit = q.contains("limit") ? std::stoul("0" + q["limit"]) : 24, seen = 0;
    if (limit == 0 || limit > 100) return error(400, "invalid", "The limit is 1 to 100.");
    json::array items;
    for (const auto& e : kCatalog) {
      if (q.contains("category") && q["category"] != e.category) continue;
      if (q.contains("q") && lower(std::string(e.name) + " " + e.description).find(lower(q["q"])) == std::string::npos) continue;
      // Matches outside the page are still counted in `seen`. Without filters, offset=1 and
      // limit=1 give the subscriber counter alone, with a total of 3.
      if (seen++ < offset || items.size() >= limit) continue;
      items.push_back(item_json(e, origin));
    }
    return Response::json(json::serialize(json::object{{"items", std::move(items)}, {"total", seen}}));
  });
  server.route("POST", "/api/v1/overlays/fork", [o, authorized, unauthorized](const Request& r) {
    if (!authorized(r)) return unauthorized();
    boost::system::error_code ec;
    auto body = json::parse(r.body, ec);
    // A body that can't be parsed, has no id or has one that isn't text leaves no entry, and gets
    // the same 404 as an unknown id.
    auto* id = !ec && body.is_object() ? body.as_object().if_contains("id") : nullptr;
    const Entry* e = id && id->is_string() ? entry(id->get_string()) : nullptr;
    if (!e) return error(404, "not_found", "That overlay isn't in the catalogue.");
    std::lock_guard l(o->mu);
    // Each fork makes a new copy, also of an entry copied before, so changing or removing the
    // pieces of one leaves the others as they were.
    std::string copy = "copy" + std::to_string(o->next_copy++);
    o->copies[copy] = e->id;
    json::array pieces;
    std::size_t i = 0;
    // The index in the asset id is the member's place in the entry. The first copy, if it is of
    // the aurora theme, has the pieces copy1-0 and copy1-1.
    for (const auto& m : e->members) pieces.push_back(json::object{{"name", m.name}, {"asset", asset_of(copy, i++)}});
    return Response::json(json::serialize(json::object{{"overlay", json::object{
        {"id", copy}, {"from", e->id}, {"kind", e->kind}, {"name", e->name}, {"pieces", std::move(pieces)}}}}), 201);
  });
  server.route("GET", "/api/v1/assets/*", [o, authorized, unauthorized](const Request& r) {
    if (!authorized(r)) return unauthorized();
    std::string_view p = std::string_view(r.path).substr(std::string_view("/api/v1/assets/").size());
    if (!p.ends_with("/content")) return error(404, "not_found", "No such asset.");
    std::string asset(p.substr(0, p.size() - std::string_view("/content").size()));
    std::lock_guard l(o->mu);
    // Splits at the last dash: "copy1-0" gives copy "copy1" and index 0. Without a dash the lookup
    // is skipped, so `dash` is a real position further down.
    auto dash = asset.rfind('-');
    auto copy = dash == std::string::npos ? o->copies.end() : o->copies.find(asset.substr(0, dash));
    // `gone` holds single assets, so one piece of a theme can be missing while the other is still
    // served.
    if (copy == o->copies.end() || o->gone.contains(asset)) return error(404, "not_found", "That overlay isn't available any more.");
    const Entry* e = entry(copy->second);
    std::size_t index = std::stoul("0" + asset.substr(dash + 1));
    // The index comes from the request and must be checked before it is used: aurora has two
    // members, so 2 is refused.
    if (!e || index >= e->members.size()) return error(404, "not_found", "No such asset.");
    // initializer_list has no index operator, so the element is reached from its first one.
    const Member& m = e->members.begin()[index];
    int rev = o->revision.contains(asset) ? o->revision.at(asset) : 0;
    std::string label = m.label;
    // The label shows that a document changed: revision 1 reads "Starting (2)", while an asset
    // never changed keeps the plain label.
    if (rev) label += " (" + std::to_string(rev + 1) + ")";
    // The layer starts 40 in from the left and is 80 narrower than the canvas, which leaves 40 on
    // the right too: 1840 wide on 1920. The colour is the entry's, so the pieces of a theme share
    // it.
    json::object layer{{"id", "main"}, {"type", "counter"}, {"x", 40}, {"y", 40}, {"width", m.width - 80}, {"height", 120},
                       {"field", m.field}, {"label", label}, {"style", json::object{{"color", e->color}, {"fontSize", 48}}}};
    json::object doc{{"canvas", json::object{{"width", m.width}, {"height", m.height}}}, {"layers", json::array{layer}}};
    return Response::json(json::serialize(json::object{{"doc", std::move(doc)}}));
  });
}

}  // namespace tessoray::fakes
