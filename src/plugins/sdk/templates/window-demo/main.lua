-- {{name}}: opens a window of its own with a live chat counter.
-- The window shows how many messages arrived since the plugin started and the newest 15.
-- Closing the window stops the drawing; disable and enable the plugin to open it again.

local seen = 0
local latest = {}
local open = true

local win = window.create({
  key = "chat-counter", title = "Chat counter", width = 360, height = 480,
  on_close = function() open = false end,
})

local function draw()
  if not open then return end
  win:render(ui.column({
    gap = 8, padding = 12,
    ui.heading("Messages seen: " .. seen),
    ui.chat({ messages = latest, compact = true, max_height = 360 }),
  }))
end

draw()

chats.on(Event.NewChat, function(msg)
  seen = seen + 1
  table.insert(latest, msg)
  if #latest > 15 then table.remove(latest, 1) end
  draw()
end)
