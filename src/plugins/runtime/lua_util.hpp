// Small helpers over the Lua C API shared by the plugin runtime.
#pragma once
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace tessoray::plugins {

// Text with every invalid UTF-8 sequence replaced by U+FFFD (the text module's rule for
// plugins' text).
inline std::string sanitize_utf8(std::string_view s) { return util::repair_utf8_per_sequence(s); }
// The characters of a text as the limits that speak of characters count them: Unicode scalar
// values, every byte that is no part of a valid UTF-8 sequence one character of its own (so
// a run of stray continuation bytes is as long as it is wide).
inline std::size_t text_chars(std::string_view s) { return util::char_count(s); }

inline void push_text(lua_State* L, std::string_view s) { lua_pushlstring(L, s.data(), s.size()); }
// A table is an array when its keys are exactly 1..n, n being its raw length. Walks with
// lua_next, so idx must be an absolute index.
inline bool is_array(lua_State* L, int idx, lua_Unsigned n) {
  lua_Unsigned entries = 0;
  bool seq = true;
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    ++entries;
    if (!lua_isinteger(L, -2)) seq = false;
    else {
      lua_Integer k = lua_tointeger(L, -2);
      if (k < 1 || static_cast<lua_Unsigned>(k) > n) seq = false;
    }
    lua_pop(L, 1);
  }
  return seq && entries == n;
}
inline std::string_view to_view(lua_State* L, int idx) {
  std::size_t n = 0;
  const char* p = lua_tolstring(L, idx, &n);
  return p ? std::string_view(p, n) : std::string_view();
}
// Errors of native functions travel as C++ exceptions up to the function's wrapper
// (`native<>`), which raises them in Lua only once no C++ object is alive in between: the
// interpreter's own errors unwind with longjmp, which would skip destructors.
struct LuaRaise {
  std::string text;
  bool rethrow_top = false;  // the error object is already on the stack
};
// Raises a Lua error whose message is exactly `text`, from inside a `native<>` body.
[[noreturn]] inline void raise(lua_State*, std::string_view text) { throw LuaRaise{std::string(text)}; }
[[noreturn]] inline void rethrow_top() { throw LuaRaise{{}, true}; }

std::string& pending_error_text();

// Pushes the text inside a protected call: false, with nothing pushed, when the interpreter
// has no memory for it. A native function then raises once its own objects are gone; pushed
// directly, the interpreter's error would unwind past them (longjmp) and leak them.
inline bool push_text_protected(lua_State* L, std::string_view s) {
  if (!lua_checkstack(L, 3)) return false;
  lua_pushcfunction(L, [](lua_State* L) -> int {
    const auto& text = *static_cast<const std::string_view*>(lua_touserdata(L, 1));
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  });
  lua_pushlightuserdata(L, &s);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    return false;
  }
  return true;
}

template <lua_CFunction F>
int native(lua_State* L) {
  int mode = 0;
  try {
    return F(L);
  } catch (LuaRaise& e) {
    if (e.rethrow_top) {
      mode = 2;
    } else {
      mode = 1;
      pending_error_text() = std::move(e.text);
    }
  } catch (const std::bad_alloc&) {
    mode = 3;
  } catch (const std::exception& e) {
    mode = 1;
    pending_error_text() = e.what();
  }
  if (mode == 1) {
    lua_pushlstring(L, pending_error_text().data(), pending_error_text().size());
    pending_error_text().clear();
  } else if (mode == 3) {
    lua_pushliteral(L, "not enough memory");
  }
  return lua_error(L);
}

// Owns a registry reference; releases it unless the interpreter has gone.
class LuaRef {
 public:
  LuaRef() = default;
  LuaRef(lua_State* L, int ref) : L_(L), ref_(ref) {}
  // Keeps the value at the top of the stack (popping it).
  static LuaRef take(lua_State* L) { return LuaRef(L, luaL_ref(L, LUA_REGISTRYINDEX)); }
  LuaRef(LuaRef&& o) noexcept : L_(o.L_), ref_(o.ref_) { o.ref_ = LUA_NOREF; }
  LuaRef& operator=(LuaRef&& o) noexcept {
    if (this != &o) {
      reset();
      L_ = o.L_;
      ref_ = o.ref_;
      o.ref_ = LUA_NOREF;
    }
    return *this;
  }
  ~LuaRef() { reset(); }
  void reset() {
    if (L_ && ref_ != LUA_NOREF && ref_ != LUA_REFNIL) luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
    ref_ = LUA_NOREF;
  }
  // Pushes the value; false (pushing nothing) when the reference is empty.
  bool push() const {
    if (!L_ || ref_ == LUA_NOREF) return false;
    lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_);
    return true;
  }
  bool valid() const { return L_ && ref_ != LUA_NOREF; }
  // Forgets the reference without releasing it (the interpreter is closing).
  void abandon() { ref_ = LUA_NOREF; }

 private:
  lua_State* L_ = nullptr;
  int ref_ = LUA_NOREF;
};

}  // namespace tessoray::plugins
