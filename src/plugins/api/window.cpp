// window: up to six windows of a plugin's own, each a native app window that draws the
// surface "window:" + key. The key names the window towards the plugin and, in the label
// "plugin__<id>__<key>", towards the app.
#include <boost/json.hpp>
#include <cmath>

#include "plugins/api/args.hpp"
#include "plugins/api/table.hpp"
#include "plugins/api/ui_common.hpp"
#include "plugins/runtime/engine.hpp"
#include "util/text.hpp"
#include "plugins/lua/window.hpp"  // generated from plugins/api/lua/window.lua

namespace tessoray::plugins::api {

namespace json = boost::json;
using engine::context_of;

namespace {

constexpr std::size_t kMaxWindows = 6;
constexpr std::size_t kMaxTitle = 100;

// The first `limit` characters of a valid UTF-8 text, nothing added.
std::string first_chars(std::string s, std::size_t limit) {
  s.resize(util::first_chars_by_first_bytes(s, limit).size());
  return s;
}

// A size field: absent (or not a number at all) gives the default; then raised to the lower
// bound and lowered to the upper one.
double size_field(lua_State* L, int idx, double fallback, double lo, double hi) {
  double v = field<double>(L, idx).value_or(fallback);
  if (std::isnan(v)) v = fallback;
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// Whole sizes go to the pages as integers, like every other whole number a plugin gives.
json::value size_json(double v) {
  if (v == std::floor(v)) return static_cast<std::int64_t>(v);
  return v;
}

int l_create(lua_State* L) {
  auto spec = arg<LuaTable>(L, 1);
  static constexpr const char* kFields[] = {"key",        "title",     "width",         "height",   "min_width",
                                            "min_height", "resizable", "always_on_top", "on_close", "content"};
  int f = push_fields(L, spec.index, kFields, "window.create");
  prologue(L, self(L));
  auto& ctx = context_of(L);
  auto& sh = *ctx.shared;
  auto key = field<std::string>(L, f);
  if (!key) key = "w" + std::to_string(ctx.next_id());
  if (!valid_ui_id(*key)) raise(L, "a window key is 1-30 lowercase letters, digits, - or _");
  bool open;
  {
    std::lock_guard l(sh.windows_mu);
    open = sh.open_windows.contains(*key);
  }
  if (!open) {
    std::lock_guard l(sh.windows_mu);
    if (sh.open_windows.size() >= kMaxWindows) raise(L, "a plugin may have at most 6 windows open");
  }
  WindowOptions o;
  o.title = first_chars(field<std::string>(L, f + 1).value_or(ctx.manifest.name), kMaxTitle);
  o.width = size_field(L, f + 2, 420, 200, 2400);
  o.height = size_field(L, f + 3, 520, 120, 1800);
  o.min_width = size_field(L, f + 4, 240, 120, 2400);
  o.min_height = size_field(L, f + 5, 160, 80, 1800);
  o.resizable = field<bool>(L, f + 6) != false;
  o.always_on_top = field<bool>(L, f + 7) == true;
  engine::KeyCallbacks callbacks;
  if (lua_isfunction(L, f + 8)) {
    lua_pushvalue(L, f + 8);
    callbacks.emplace("__closed", LuaRef::take(L));
  }
  const bool given = !lua_isnil(L, f + 9);
  if (!given) {
    empty_column(L);
    lua_replace(L, f + 9);
  }
  json::object meta{{"height", size_json(o.height)},
                    {"pluginName", ctx.manifest.name},
                    {"title", o.title},
                    {"width", size_json(o.width)}};
  const std::string target = "window:" + *key;
  if (open) {
    ctx.platform->window_command(sh.id, *key, WindowCommand{WindowCommand::Focus{}});
    if (given)
      if (auto drawn = engine::keep_surface_callbacks(ctx, target, f + 9, json::value(std::move(meta)), std::move(callbacks));
          !drawn)
        raise(L, drawn.error());
    push_text(L, *key);
    return 1;
  }
  if (auto drawn = engine::keep_surface_callbacks(ctx, target, f + 9, json::value(std::move(meta)), std::move(callbacks));
      !drawn)
    raise(L, drawn.error());
  {
    std::lock_guard l(sh.windows_mu);
    sh.open_windows.insert(*key);
  }
  if (auto opened = ctx.platform->open_window(sh.id, *key, o); !opened) {
    // A window that could not be opened leaves nothing behind.
    {
      std::lock_guard l(sh.windows_mu);
      sh.open_windows.erase(*key);
    }
    sh.surfaces->remove_surface(sh.id, target);
    engine::forget_key_callbacks(ctx, target);
    raise(L, "couldn't open the window: " + opened.error());
  }
  push_text(L, *key);
  return 1;
}

int l_close(lua_State* L) {
  arg<std::string_view>(L, 1);
  prologue(L, self(L));
  auto& ctx = context_of(L);
  ctx.platform->window_command(ctx.shared->id, std::string(to_view(L, 1)), WindowCommand{WindowCommand::Close{}});
  return 0;
}

int l_focus(lua_State* L) {
  arg<std::string_view>(L, 1);
  prologue(L, self(L));
  auto& ctx = context_of(L);
  ctx.platform->window_command(ctx.shared->id, std::string(to_view(L, 1)), WindowCommand{WindowCommand::Focus{}});
  return 0;
}

int l_set_title(lua_State* L) {
  arg<std::string_view>(L, 1);
  arg<std::string_view>(L, 2);
  prologue(L, self(L));
  auto& ctx = context_of(L);
  auto& sh = *ctx.shared;
  std::string key(to_view(L, 1));
  std::string title = first_chars(sanitize_utf8(to_view(L, 2)), kMaxTitle);
  const std::string target = "window:" + key;
  if (auto s = sh.surfaces->get_surface(sh.id, target)) {
    if (s->meta.is_object()) s->meta.get_object()["title"] = title;
    sh.surfaces->set_surface(sh.id, target, std::move(s->tree), std::move(s->meta));
  }
  ctx.platform->window_command(sh.id, key, WindowCommand{WindowCommand::SetTitle{std::move(title)}});
  return 0;
}

constexpr std::string_view kScript = lua_text::window;

const Function kFunctions[] = {
    {"window.create", "ui.window", native<l_create>, "(spec)"},
    {"window.close", "ui.window", native<l_close>, "(key)"},
    {"window.focus", "ui.window", native<l_focus>, "(key)"},
    {"window.set_title", "ui.window", native<l_set_title>, "(key, title)"},
};

}  // namespace

extern const Table window_table{"window", kFunctions, nullptr, kScript};

}  // namespace tessoray::plugins::api
