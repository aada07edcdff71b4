-- {{name}}: draws a random viewer from recent chat, for giveaways.
-- One entry per person: everyone already drawn is left out until you start over.

local drawn = {}
local last = nil
local draw_section

local function pick(minutes, members_only)
  minutes = tonumber(minutes) or 10
  local msg = chats.random({
    since = time.now() - minutes * 60 * 1000,
    kind = "text",
    members_only = members_only,
    exclude = drawn,
  })
  if not msg then
    ui.notify({ title = "Nobody to pick", message = "Nobody new has chatted in the last " .. minutes .. " minute(s).",
                level = "warning" })
    return
  end
  local name = msg.author.name:gsub("^@", ""):lower()
  table.insert(drawn, name)
  last = msg.author.name
  draw_section()
  ui.modal({
    title = "And the winner is…",
    content = ui.column({ ui.heading(msg.author.name), ui.text({ text = msg.text, muted = true }) }),
    buttons = { { id = "close", label = "Close" }, { id = "again", label = "Pick again", primary = true } },
    on_result = function(result) if result.button == "again" then pick(minutes, members_only) end end,
  })
end

draw_section = function()
  local items = {
    ui.input({ name = "minutes", label = "Minutes of chat to draw from", value = "10" }),
    ui.checkbox({ name = "members", label = "Members only" }),
    ui.row({
      ui.button({ label = "Pick a random chatter", icon = "dice", variant = "primary",
                  on_click = function(form) pick(form and form.minutes, form and form.members) end }),
      ui.button({ label = "Start over", variant = "ghost", disabled = #drawn == 0,
                  on_click = function() drawn = {}; last = nil; draw_section() end }),
    }),
  }
  if last then
    items[#items + 1] = ui.text({ text = "Last pick: " .. last .. " (" .. #drawn .. " drawn so far)", muted = true })
  end
  dashboard.section({ id = "picker", title = "Random chatter", content = ui.column(items) })
end

draw_section()
