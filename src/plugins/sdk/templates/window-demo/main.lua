-- {{name}}: opens a window of its own with a live chat counter.
-- The window shows how many messages arrived since the plugin started and the newest 15.

local seen = 0
local latest = {}

local function draw()
  window.render("chat-counter", ui.column({ gap = 8, padding = 12 }, {
    ui.heading("Messages seen: " .. seen),
    ui.chat_list({ messages = latest, compact = true, max_height = 360 }),
  }))
end

window.create({ key = "chat-counter", title = "Chat counter", width = 360, height = 480 })
draw()

chats.on(Event.NewChat, function(msg)
  seen = seen + 1
  table.insert(latest, msg)
  if #latest > 15 then table.remove(latest, 1) end
  draw()
end)
