// The part of the plugin API written in Lua: interface node constructors, ready-made
// dialogs, HTTP shorthands and small helpers. Run once in every interpreter, after the
// native registration and before the plugin's own code.
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

namespace {
constexpr const char* kPrelude = R"LUA(
local function kind(name)
  return function(props)
    local t = props or {}
    t.type = name
    return t
  end
end
for _, name in ipairs({ "column", "row", "card", "scroll", "divider", "spacer", "badge", "code", "image",
                        "progress", "checkbox", "switch", "select", "slider", "textarea", "table", "list", "chat" }) do
  ui[name] = kind(name)
end
local function textual(name)
  return function(a, b)
    if type(a) == "table" then
      a.type = name
      return a
    end
    local t = b or {}
    if a == nil then t.text = "" else t.text = tostring(a) end
    t.type = name
    return t
  end
end
ui.text = textual("text")
ui.heading = textual("heading")
ui.button = function(a, b, c)
  if type(a) == "table" then
    a.type = "button"
    return a
  end
  local t = c or {}
  t.label = tostring(a)
  if type(b) == "function" then t.on_click = b end
  t.type = "button"
  return t
end
ui.input = kind("input")
ui.link = function(label, url, props)
  local t = props or {}
  t.type = "link"
  t.label = tostring(label)
  t.url = url
  return t
end

ui.alert = function(message, on_close)
  return ui.modal({
    title = "Notice",
    body = tostring(message),
    buttons = { { id = "ok", label = "OK", primary = true } },
    on_result = function() if on_close then on_close() end end,
  })
end
ui.confirm = function(message, on_answer, opts)
  opts = opts or {}
  return ui.modal({
    title = opts.title or "Are you sure?",
    body = tostring(message),
    buttons = {
      { id = "no", label = opts.no or "Cancel" },
      { id = "yes", label = opts.yes or "Yes", primary = true, danger = opts.danger },
    },
    on_result = function(r) on_answer(type(r) == "table" and r.button == "yes") end,
  })
end
ui.prompt = function(message, default, on_answer)
  if type(default) == "function" then
    on_answer = default
    default = ""
  end
  return ui.modal({
    title = tostring(message),
    content = ui.column({ ui.input({ name = "value", value = default or "", autofocus = true }) }),
    buttons = { { id = "cancel", label = "Cancel" }, { id = "ok", label = "OK", primary = true } },
    on_result = function(r)
      if type(r) == "table" and r.button == "ok" then
        local v = type(r.values) == "table" and r.values.value or nil
        on_answer(v or "")
      else
        on_answer(nil)
      end
    end,
  })
end

local function http_args(opts, cb)
  if type(opts) == "function" then return {}, opts end
  return opts or {}, cb
end
http.get = function(url, opts, cb)
  opts, cb = http_args(opts, cb)
  opts.url = url
  opts.method = "GET"
  return http.request(opts, cb)
end
http.post = function(url, body, opts, cb)
  opts, cb = http_args(opts, cb)
  opts.url = url
  opts.method = "POST"
  if type(body) == "table" then opts.json = body else opts.body = body end
  return http.request(opts, cb)
end

util = {}
util.trim = function(s)
  local r = tostring(s):match("^%s*(.-)%s*$")
  return r
end
util.starts_with = function(s, prefix) return s:sub(1, #prefix) == prefix end
util.ends_with = function(s, suffix) return suffix == "" or s:sub(-#suffix) == suffix end
util.split = function(s, sep)
  sep = sep or ","
  local out = {}
  if sep == "" then
    out[1] = s
    return out
  end
  local pos = 1
  while true do
    local a, b = string.find(s, sep, pos, true)
    if not a then
      out[#out + 1] = s:sub(pos)
      return out
    end
    out[#out + 1] = s:sub(pos, a - 1)
    pos = b + 1
  end
end
util.contains = function(list, value)
  local i = 1
  while list[i] ~= nil do
    if list[i] == value then return true end
    i = i + 1
  end
  return false
end
util.index_of = function(list, value)
  local i = 1
  while list[i] ~= nil do
    if list[i] == value then return i end
    i = i + 1
  end
  return nil
end
util.remove_value = function(list, value)
  local i = util.index_of(list, value)
  if i then
    table.remove(list, i)
    return true
  end
  return false
end
util.shuffle = function(list)
  for i = #list, 2, -1 do
    local j = math.random(i)
    list[i], list[j] = list[j], list[i]
  end
  return list
end
util.pick = function(list) return list[math.random(#list)] end
util.keys = function(t)
  local out = {}
  for k in pairs(t) do out[#out + 1] = k end
  table.sort(out, function(a, b) return tostring(a) < tostring(b) end)
  return out
end
util.clock = function(ms)
  ms = ms or time.now()
  return os.date("%H:%M:%S", math.floor(ms / 1000))
end
util.ago = function(ms)
  local s = math.floor((time.now() - ms) / 1000)
  if s < 0 then s = 0 end
  if s < 60 then return s .. "s ago" end
  if s < 3600 then return (s // 60) .. "m ago" end
  return (s // 3600) .. "h ago"
end
)LUA";
}  // namespace

const char* prelude_text() { return kPrelude; }

}  // namespace tessoray::plugins::api
