-- {{name}}: hides chat from the people on your block list.
-- The list lives in this plugin's storage as lower-case names without "@". A box on the
-- Dashboard adds and removes names; a chat middleware drops their messages.

local blocked = storage.get("blocked") or {}
local input_key = 1

local function clean(name)
  name = util.trim(name or "")
  if name:sub(1, 1) == "@" then name = name:sub(2) end
  return name:lower()
end

local function is_blocked(name)
  return util.contains(blocked, clean(name))
end

-- A middleware sees each new line before anything else does; nothing returned lets it through.
chats.use(function(msg)
  if is_blocked(msg.author and msg.author.name) then
    return { drop = true, reason = "on the block list" }
  end
end)

local draw

local function block(name)
  name = clean(name)
  if name == "" or util.contains(blocked, name) then return end
  table.insert(blocked, name)
  storage.set("blocked", blocked)
  log.info("blocked @" .. name)
  input_key = input_key + 1 -- a new key empties the input
  draw()
end

local function unblock(name)
  util.remove_value(blocked, name)
  storage.set("blocked", blocked)
  log.info("unblocked @" .. name)
  draw()
end

draw = function()
  local rows = {}
  if #blocked == 0 then
    rows[1] = ui.text({ text = "Nobody is blocked yet.", muted = true })
  else
    for _, name in ipairs(blocked) do
      rows[#rows + 1] = ui.row({
        ui.text({ text = "@" .. name, mono = true }),
        ui.button({ label = "Unblock", icon = "trash", variant = "ghost", on_click = function() unblock(name) end }),
      })
    end
  end
  dashboard.section({
    id = "blocklist",
    title = "Blocked users",
    content = ui.column({
      ui.row({
        ui.input({ name = "username", key = "username-" .. input_key, placeholder = "Username to block, like @spammer",
                   grow = true, on_submit = function(value) block(value) end }),
        ui.button({ label = "Block", icon = "plus", variant = "primary",
                    on_click = function(form) block(form and form.username) end }),
      }),
      ui.list(rows),
    }),
  })
end

draw()
log.info("blocking " .. #blocked .. " user(s)")
