-- {{name}}: a notification and a sound for every Super Chat, member and gift.
-- SOUND names a sound of your Sound Library; set it to nil for silence.

local SOUND = "Coin"

local function announce(title, msg, level)
  local text = msg.text
  if text == nil or text == "" then text = msg.headline or "" end
  ui.notify({ title = title, message = text, level = level or "success", duration = 8000 })
  if SOUND then sounds.play(SOUND) end
end

chats.on(Event.SuperChat, function(msg)
  announce(msg.author.name .. " sent " .. (msg.amount_text or "a Super Chat"), msg)
end)

chats.on(Event.SuperSticker, function(msg)
  announce(msg.author.name .. " sent a Super Sticker " .. (msg.amount_text or ""), msg)
end)

chats.on(Event.Member, function(msg)
  announce(msg.author.name .. " just became a member", msg, "info")
end)

chats.on(Event.Gift, function(msg)
  announce(msg.author.name .. " gifted " .. (msg.count or 1) .. " membership(s)", msg, "info")
end)
