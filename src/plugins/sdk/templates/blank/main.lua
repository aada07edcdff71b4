-- {{name}}
-- A tiny plugin: it says hello when it starts and writes every new chat message to its
-- console (the Plugins page shows the console). Change it and save: with Developer mode on,
-- the plugin reloads by itself.

log.info("hello from", plugin.name, "v" .. plugin.version)

-- Event.NewChat is every new chat message. The history read when a stream is first opened
-- is not delivered here.
chats.on(Event.NewChat, function(msg)
  log.info(msg.author.name .. ": " .. msg.text)
end)

-- Next steps:
--   * Event.SuperChat, Event.Member and Event.Gift for Super Chats, new members and gifts
--   * chats.use(function(messages) ... end) to hide or change messages before they show
--   * ui.notify({ title = "Hi", message = "..." }) for a notification
--   * dashboard.section({ ... }) to put your own box on the Dashboard
--   * window.create({ ... }) to open a window of your own
--   * storage.get(key) and storage.set(key, value) to remember things
-- Each of these needs its permission in "permissions" in plugin.json.
-- Every function is described in .tessoray/tessoray.d.lua, which your editor reads.
