// The phone remote's state: codes, tokens, phones, buttons, the notice and the saved file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <charconv>

#include "core/appdata.hpp"
#include "devices/remote/remote.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessoray::devices::remote {
namespace json = boost::json;

namespace {
// Fills out with n random bytes. The length is narrowed to int for OpenSSL, so n must fit in an
// int.
void random_bytes(unsigned char* out, std::size_t n) {
  // OpenSSL's generator is seeded by the operating system; a failure here leaves no safe
  // fallback, so it ends the program rather than hand out a guessable token.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

// Takes exactly "#" and six hex digits in either case: "#1a2B3c" passes, while "#fff" fails on its
// length.
bool hex_colour(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
  return true;
}
}  // namespace

// Turns a 32-bit draw into six digits, or nothing when the draw must be repeated. The range holds
// 4294 whole millions; the 967,296 draws above them would make low codes slightly likelier. So
// 1,234,567 gives "234567" and 42 gives "000042".
std::optional<std::string> code_from_draw(std::uint32_t draw) {
  if (draw >= 4'294'000'000u) return std::nullopt;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(draw % 1'000'000u));
  return std::string(buf);
}

// Draws again until code_from_draw takes the number. About one draw in 4,440 is refused, so a
// second round is rare.
std::string new_pairing_code() {
  for (;;) {
    unsigned char b[4];
    random_bytes(b, 4);
    std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    if (auto c = code_from_draw(v)) return *c;
  }
}

// n counts random bytes, not characters: the text comes out longer, since each base64 character
// carries six bits.
std::string random_b64url(std::size_t n) {
  std::string raw(n, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(raw.data()), n);
  return util::base64url_encode(raw);
}

// Hashes the token's text as given, without decoding it first. The digest is passed on with its
// explicit size because it may contain zero bytes.
std::string hash_token(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

json::value notice_json(const RemoteNotice& n) {
  json::object o;
  o["id"] = n.id;
  o["title"] = n.title;
  o["text"] = n.text;
  o["level"] = n.level;
  o["at"] = n.at;
  return o;
}

json::value buttons_json(const std::vector<Button>& buttons) {
  json::array a;
  for (const auto& b : buttons) {
    json::object o;
    o["id"] = b.id;
    o["label"] = b.label;
    o["group"] = b.group;
    // A button without a colour gets no "color" key at all, rather than a null.
    if (b.color) o["color"] = *b.color;
    a.push_back(std::move(o));
  }
  return a;
}

// Takes no lock itself. Callers hold s.mu, except make_remote, whose object nobody else can reach
// yet.
void replace_code(RemoteShared& s, TimePoint now) {
  s.code = new_pairing_code();
  s.code_at = now;
  // Wrong guesses count against the code they were made at: a new one, whoever made it,
  // starts a fresh count, so no lock on an older code refuses it.
  s.wrong_codes.clear();
  s.wrong_all.clear();
}

// Replaces the code once its age reaches kCodeLife; an age of exactly kCodeLife already counts as
// expired. The caller holds s.mu, and true means the code changed.
bool expire_code(RemoteShared& s, TimePoint now) {
  if (now - s.code_at < kCodeLife) return false;
  replace_code(s, now);
  return true;
}

std::shared_ptr<Remote> make_remote(std::filesystem::path file, TimePoint now, std::uint64_t now_ms) {
  auto r = std::make_shared<Remote>();
  r->file = std::move(file);
  replace_code(*r->shared, now);
  // Notice ids count up from the start time in milliseconds, so a start at 5000 gives its first
  // notice the id 5001. After a restart ids still rise, as long as the clock hasn't gone back and
  // notices came slower than one per millisecond.
  r->shared->notice_counter = now_ms;
  return r;
}

// ---- phone-remote.json ----

namespace {
// Reads one saved phone; the three texts and "added" are all required, and the first that is
// missing or of the wrong type names the error.
std::expected<Phone, std::string> phone_from(const json::value& v) {
  auto* o = v.if_object();
  if (!o) return std::unexpected("phone is not an object");
  Phone p;
  for (auto [key, out] : {std::pair{"id", &p.id}, std::pair{"name", &p.name}, std::pair{"hash", &p.hash}}) {
    auto* m = o->if_contains(key);
    if (!m || !m->is_string()) return std::unexpected(std::string(key) + " missing");
    *out = std::string(m->get_string());
  }
  auto* a = o->if_contains("added");
  if (!a) return std::unexpected("added missing");
  // The parser holds an integer as signed when it fits and as unsigned only above that, so both
  // kinds are taken; a negative number or a float is refused.
  if (a->is_uint64()) p.added = a->get_uint64();
  else if (a->is_int64() && a->get_int64() >= 0) p.added = static_cast<std::uint64_t>(a->get_int64());
  else return std::unexpected("added is not a non-negative integer");
  return p;
}

// A missing port and a null one both mean that none is saved, which is not an error. Anything else
// must be an integer from 0 to 65535.
std::expected<std::optional<std::uint16_t>, std::string> port_from(const json::value* v) {
  if (!v || v->is_null()) return std::optional<std::uint16_t>{};
  std::int64_t n;
  if (v->is_int64()) n = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= 65535) n = static_cast<std::int64_t>(v->get_uint64());
  else return std::unexpected("bad port");
  if (n < 0 || n > 65535) return std::unexpected("bad port");
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
}
}  // namespace

// Takes an object with "port" and "phones", either of which may be absent, or a two-member array
// in that order. One bad phone refuses the whole text, so a caller never gets half a list.
std::expected<Saved, std::string> parse_saved(std::string_view text) {
  auto v = util::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  // Both pointers look into v, which must stay alive and unchanged until the phones are copied
  // out.
  const json::value* port = nullptr;
  const json::value* phones = nullptr;
  if (auto* o = v->if_object()) {
    port = o->if_contains("port");
    phones = o->if_contains("phones");
  } else if (auto* a = v->if_array()) {
    if (a->size() != 2) return std::unexpected("the array form has two members");
    port = &(*a)[0];
    phones = &(*a)[1];
  } else {
    return std::unexpected("not an object");
  }
  Saved s;
  auto p = port_from(port);
  if (!p) return std::unexpected(p.error());
  s.port = *p;
  if (phones) {
    auto* arr = phones->if_array();
    if (!arr) return std::unexpected("phones is not an array");
    for (const auto& e : *arr) {
      auto ph = phone_from(e);
      if (!ph) return std::unexpected(ph.error());
      s.phones.push_back(std::move(*ph));
    }
  }
  return s;
}

// Writes the object form with both keys present, and parse_saved reads it back, a null port
// included.
json::value saved_json(const Saved& s) {
  json::object o;
  if (s.port) o["port"] = *s.port;
  else o["port"] = nullptr;
  json::array a;
  for (const auto& p : s.phones) {
    json::object e;
    e["id"] = p.id;
    e["name"] = p.name;
    e["hash"] = p.hash;
    e["added"] = p.added;
    a.push_back(std::move(e));
  }
  o["phones"] = std::move(a);
  return o;
}

// Loads the file at most once per Remote. loaded_mu is held throughout, so a second caller waits
// until the phones and port are in place instead of going on without them.
void read_saved(Remote& r) {
  std::lock_guard l(r.loaded_mu);
  if (r.loaded) return;
  // Set before the read: a missing or unreadable file isn't tried again, and the state keeps what
  // it had.
  r.loaded = true;
  auto text = read_file(r.file, 1 << 20);
  if (!text) return;
  auto saved = parse_saved(*text);
  if (!saved) return;
  {
    std::lock_guard s(r.shared->mu);
    r.shared->phones = std::move(saved->phones);
  }
  std::lock_guard p(r.saved_port_mu);
  r.saved_port = saved->port;
}

Status write_saved(Remote& r) {
  Saved s;
  {
    // Lock order here is saved_port_mu, then shared->mu. Code that needs both must keep to it or
    // risk a deadlock; read_saved lets go of one before taking the other. The disk is written
    // after both are released.
    std::lock_guard p(r.saved_port_mu);
    s.port = r.saved_port;
    std::lock_guard l(r.shared->mu);
    s.phones = r.shared->phones;
  }
  return safe_save_json(r.file, saved_json(s), util::Layout::Pretty);
}

// ---- status ----

std::optional<std::string> lan_address() {
  // Connecting a datagram socket sends nothing: the system only picks a route and with it a local
  // address, which getsockname reads back. That is the address a phone on the network can use.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &peer.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET;
  ::close(fd);
  if (!ok) return std::nullopt;
  std::uint32_t a = ntohl(local.sin_addr.s_addr);
  // Zero means no address was chosen, and a first octet of 127 is loopback, which a phone can't
  // reach.
  if (a == 0 || (a >> 24) == 127) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

json::value status_snapshot(Remote& r, TimePoint now) {
  std::optional<std::uint16_t> port;
  {
    std::lock_guard l(r.server_mu);
    if (r.server) port = r.server_port;
  }
  // Looked up only while a server runs, and with no lock held, since it makes system calls.
  auto address = port ? lan_address() : std::nullopt;
  json::object o;
  o["running"] = port.has_value();
  if (port) o["port"] = *port;
  else o["port"] = nullptr;
  if (address) o["address"] = *address;
  else o["address"] = nullptr;
  std::lock_guard l(r.shared->mu);
  // Done under the same lock that reads the code below, so the snapshot never shows an expired
  // one.
  expire_code(*r.shared, now);
  o["code"] = r.shared->code;
  json::array phones;
  // The token hash is left out of what is shown.
  for (const auto& p : r.shared->phones) {
    json::object e;
    e["id"] = p.id;
    e["name"] = p.name;
    e["added"] = p.added;
    phones.push_back(std::move(e));
  }
  o["phones"] = std::move(phones);
  return o;
}

// ---- the commands' bodies ----

std::expected<void, std::string> set_buttons(Remote& r, const std::vector<Button>& buttons, std::string_view status) {
  // Checks and cleans the whole list into a copy before taking the lock, so one bad button leaves
  // the old buttons and status line as they were. The 48 is written into the message and must
  // follow kMaxRemoteButtons.
  if (buttons.size() > kMaxRemoteButtons) return std::unexpected("At most 48 buttons.");
  std::vector<Button> stored;
  stored.reserve(buttons.size());
  for (const auto& b : buttons) {
    if (b.id.empty() || b.id.size() > 64 || (b.color && !hex_colour(*b.color)))
      return std::unexpected("A button is not right.");
    Button s = b;
    s.label = clean_text(b.label, 40);
    s.group = clean_text(b.group, 24);
    stored.push_back(std::move(s));
  }
  auto line = clean_text(status, 120);
  std::lock_guard l(r.shared->mu);
  r.shared->buttons = std::move(stored);
  r.shared->status = std::move(line);
  return {};
}

void set_notice(Remote& r, std::string_view title, std::string_view text, std::string_view level,
                std::uint64_t now_ms) {
  RemoteNotice n;
  n.title = clean_text(title, 80);
  n.text = clean_text(text, 240);
  // Any level other than "info" becomes "warning".
  n.level = level == "info" ? "info" : "warning";
  n.at = now_ms;
  std::lock_guard l(r.shared->mu);
  // The id is taken under the lock that also stores the notice, so two callers can't share one and
  // the highest id is the one kept.
  n.id = ++r.shared->notice_counter;
  r.shared->notice = std::move(n);
}

json::value new_code(Remote& r, TimePoint now) {
  read_saved(r);
  {
    // The block ends before status_snapshot, which takes the same lock itself.
    std::lock_guard l(r.shared->mu);
    replace_code(*r.shared, now);
  }
  return status_snapshot(r, now);
}

Result<json::value> forget(Remote& r, const std::optional<std::string>& id, TimePoint now) {
  // The saved phones must be in memory first: write_saved writes the list held there, and an
  // unloaded, empty one would wipe the others from the file.
  read_saved(r);
  {
    std::lock_guard l(r.shared->mu);
    // An id that matches no phone removes nothing, and no id at all removes every phone.
    if (id) std::erase_if(r.shared->phones, [&](const Phone& p) { return p.id == *id; });
    else r.shared->phones.clear();
  }
  // A forgotten phone must not come back with the next run: a failed write is the
  // streamer's to hear about.
  if (auto w = write_saved(r); !w) return std::unexpected(w.error());
  return status_snapshot(r, now);
}

void stop(Remote& r) {
  read_saved(r);
  std::shared_ptr<ServerHandle> h;
  {
    std::lock_guard l(r.server_mu);
    // The handle is taken out under the lock and cancelled outside it, so cancelling can't block
    // others on server_mu. A second stop finds null and does nothing. The saved port stays for the
    // next start.
    h = std::move(r.server);
    r.server.reset();
    r.server_port = 0;
  }
  if (h) h->cancel();
}

// Makes a started server the running one, unless another got there first. On false the caller
// still owns its server and must cancel it.
bool adopt(Remote& r, const Started& started) {
  {
    std::lock_guard l(r.server_mu);
    if (r.server) return false;
    r.server = started.handle;
    r.server_port = started.port;
  }
  // Only the server that runs moves the saved port: a start that lost the race would
  // otherwise save a port nobody listens on.
  bool moved = false;
  {
    std::lock_guard p(r.saved_port_mu);
    // An empty saved port differs from any number, so the first start also saves its port.
    if (r.saved_port != started.port) {
      r.saved_port = started.port;
      moved = true;
    }
  }
  // A failed write is let go here, because the server already runs and only the remembered port is
  // lost.
  if (moved) (void)write_saved(r);
  return true;
}

Result<json::value> start(App& app, Remote& r, std::shared_ptr<RemoteEvents> events, TimePoint now) {
  read_saved(r);
  bool running;
  {
    // The lock isn't kept while the server starts, so two starts may both get past this check;
    // adopt then lets one win.
    std::lock_guard l(r.server_mu);
    running = r.server != nullptr;
  }
  if (!running) {
    std::optional<std::uint16_t> saved;
    {
      std::lock_guard p(r.saved_port_mu);
      saved = r.saved_port;
    }
    std::vector<std::uint16_t> ports;
    // Candidates by preference: the saved port, so a phone's known address keeps working, then the
    // default, then 0, which on binding lets the system pick a free one. The default is skipped
    // when it is the saved port.
    if (saved) ports.push_back(*saved);
    if (saved != kDefaultPort) ports.push_back(kDefaultPort);
    ports.push_back(0);
    auto started = start_server(app, r.shared, std::move(events), ports);
    if (!started)
      return std::unexpected(
          AppError::message("Tessoray couldn't open a port for your phone. Another program may be blocking it."));
    // The loser cancels its own server, and the snapshot below then describes the winner's.
    if (!adopt(r, *started)) started->handle->cancel();
  }
  return status_snapshot(r, now);
}

}  // namespace tessoray::devices::remote
