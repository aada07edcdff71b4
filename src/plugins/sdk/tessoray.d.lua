---@meta
-- Tessoray plugin API 1.
-- A description for your code editor, not a file to run.
-- It describes every global a Tessoray plugin can use. Tessoray copies it into every
-- plugin's ".tessoray/" folder, so an editor with the Lua language server completes and
-- checks your code. A plugin is a folder with a plugin.json and a main.lua; most of what a
-- plugin can do needs a permission listed in "permissions" in its plugin.json.
--
-- Each function says which permission it needs ("Needs ..."); a function that names none is
-- open to every plugin. A call without its permission raises an error that names it.
-- Functions that take a callback return a request id (an integer) at once and call the
-- callback later, on the plugin's own thread, with the answer and an error text or nil.

---------------------------------------------------------------------------------------------
-- Chat
---------------------------------------------------------------------------------------------

---@class ChatAuthor
---@field id string the author's channel id
---@field name string the display name, with its "@"
---@field avatar string picture address
---@field is_owner boolean
---@field is_mod boolean
---@field is_member boolean
---@field is_verified boolean
---@field member_label string|nil the membership level's name
---@field member_badge string|nil the membership badge's picture address

---@class ChatAmount
---@field value number
---@field currency string three-letter currency code, like "USD"

---@alias ChatKind "text"|"super_chat"|"super_sticker"|"member"|"milestone"|"gift"|"gift_redeem"|"jewel"|"poll"|"system"

---@class ChatMessage
---@field id string
---@field stream string the stream's video id ("simulator" for test chat)
---@field stream_title string|nil
---@field kind ChatKind
---@field text string
---@field ts integer when it was sent, milliseconds since 1970
---@field author ChatAuthor
---@field amount ChatAmount|nil paid messages only
---@field amount_text string|nil the amount as YouTube shows it, like "$5.00"
---@field headline string|nil the line above a member message or a milestone
---@field count integer|nil how many memberships a gift holds
---@field color string|nil the paid message's colour
---@field backlog boolean true for the history read when a stream is first opened
---@field simulated boolean true for test chat

---@class ChatRemoved
---@field stream string
---@field ids string[] the removed messages
---@field authors string[] authors whose every message was removed

---@alias EventName
---| "chat" # every new chat message
---| "chat.super_chat"
---| "chat.super_sticker"
---| "chat.member"
---| "chat.milestone"
---| "chat.gift"
---| "chat.jewel"
---| "chat.removed"
---| "stream.update"
---| "stream.added"
---| "stream.removed"
---| "stream.start"
---| "stream.end"
---| "obs.scene"
---| "obs.streaming"
---| "obs.recording"
---| "obs.connected"
---| "obs.talking"
---| "history.recorded"
---| "system.busy"
---| "system.calm"
---| "activity.away"
---| "activity.back"
---| "activity.game"
---| "media.song"
---| "events.subscriber.new"
---| "points.change"
---| "goals.change"
---| "donations.tip"
---| "midi.message"
---| "captions.text"

--- The event names a plugin can subscribe to, to pass to the `on` functions.
---@class EventNames
---@field NewChat "chat" every new chat message (chats.on, needs "chat.read")
---@field SuperChat "chat.super_chat" (chats.on)
---@field SuperSticker "chat.super_sticker" (chats.on)
---@field Member "chat.member" a new member (chats.on)
---@field Milestone "chat.milestone" (chats.on)
---@field Gift "chat.gift" gifted memberships (chats.on)
---@field Jewel "chat.jewel" (chats.on)
---@field ChatRemoved "chat.removed" messages removed by moderation (chats.on), a ChatRemoved
---@field StreamUpdate "stream.update" new numbers of a stream (stream.on, needs "stream.read")
---@field StreamAdded "stream.added" (stream.on)
---@field StreamRemoved "stream.removed" (stream.on)
---@field StreamStart "stream.start" a stream went live (stream.on)
---@field StreamEnd "stream.end" (stream.on)
---@field ObsScene "obs.scene" the scene on air changed (obs.on, needs "obs")
---@field ObsStreaming "obs.streaming" (obs.on)
---@field ObsRecording "obs.recording" (obs.on)
---@field ObsConnected "obs.connected" (obs.on)
---@field StreamRecorded "history.recorded" a finished stream was saved (history.on, needs "history")
---@field ObsTalking "obs.talking" (obs.on)
---@field SystemBusy "system.busy" a watched number went over its limit (system.on, needs "system")
---@field SystemCalm "system.calm" (system.on)
---@field Away "activity.away" (activity.on, needs "activity")
---@field Back "activity.back" (activity.on)
---@field GameChange "activity.game" (activity.on)
---@field SongChange "media.song" (media.on, needs "media")
---@field Subscriber "events.subscriber.new" (events.on, needs "stream.read")
---@field PointsChange "points.change" (points.on, needs "points")
---@field GoalChange "goals.change" (goals.on, needs "overlay")
---@field Tip "donations.tip" (donations.on, needs "donations")
---@field Midi "midi.message" (midi.on, needs "midi")
---@field Captions "captions.text" (captions.on, needs "microphone")
---@type EventNames
Event = {}

---@class HandlerOptions
---@field backlog boolean|nil also receive the history read when a stream is first opened

---@class ChatQuery
---@field limit integer|nil chats.get: how many of the newest matches (1 to 300, default 50)
---@field stream string|nil only this stream's video id
---@field author string|nil one author, by name or channel id
---@field since number|nil only the last `since` seconds
---@field members_only boolean|nil only members, moderators and the owner
---@field contains string|nil only messages whose text holds this, ignoring case
---@field count integer|nil chats.random: pick this many (1 to 100) and return a list
---@field unique_author boolean|nil chats.random: one pick per author (default true)
---@field kind ChatKind|ChatKind[]|nil only these kinds
---@field exclude string[]|nil authors to leave out (a leading "@" is ignored)

---@class ChatAuthorCount
---@field id string
---@field name string
---@field avatar string|nil
---@field count integer how many of the matching messages are theirs
---@field last_ts integer their latest matching message, milliseconds since 1970
---@field is_member boolean
---@field is_mod boolean
---@field is_owner boolean

chats = {}

--- Calls `handler` for each chat event of that name ("chat" or a name starting "chat.").
--- Needs "chat.read". Returns the handler's id.
---@param event EventName|string
---@param handler fun(msg: ChatMessage|ChatRemoved)
---@param options HandlerOptions|nil
---@return integer id
function chats.on(event, handler, options) end

--- Removes a handler added with any `on` function. Needs "chat.read".
---@param id integer
---@return boolean removed
function chats.off(id) end

--- The newest matching messages, oldest first. Needs "chat.read".
---@param query ChatQuery|nil
---@return ChatMessage[]
function chats.get(query) end

--- How many messages match. Needs "chat.read".
---@param query ChatQuery|nil
---@return integer
function chats.count(query) end

--- The authors of the matching messages, most messages first. Needs "chat.read".
---@param query ChatQuery|nil
---@return ChatAuthorCount[]
function chats.authors(query) end

--- One random matching message (one entry per person unless `unique_author` is false), or
--- nil; with `count`, a list of up to that many. Needs "chat.read".
---@param query ChatQuery|nil
---@return ChatMessage|ChatMessage[]|nil
function chats.random(query) end

---@class MiddlewareVerdict
---@field drop boolean|nil true blocks the line
---@field reason string|nil why it was blocked (shown in the console)
---@field text string|nil the new text of the line

--- Looks at every new chat line before it is shown anywhere (at most 20 functions per plugin).
--- The function is called once per line, in order, with the line; it answers false (and a
--- reason) or {drop = true, reason = …} to block it, a string or {text = …} to change its text,
--- and nothing to let it through. All lines of a batch share 400 ms. Needs "chat.middleware".
---@param fn fun(message: ChatMessage): boolean|string|MiddlewareVerdict|nil, string|nil
---@return integer id
function chats.use(fn) end

--- Removes a middleware added with chats.use. Needs "chat.middleware".
---@param id integer
---@return boolean removed
function chats.unuse(id) end

---------------------------------------------------------------------------------------------
-- Streams
---------------------------------------------------------------------------------------------

---@alias StreamPhase "idle"|"connecting"|"live"|"upcoming"|"ended"|"error"
---@alias ChatFeedState "off"|"connecting"|"on"|"limited"|"unavailable"

---@class StreamState
---@field id string|nil the video id ("simulator" for the test stream)
---@field title string|nil
---@field channel string|nil the channel's name
---@field phase StreamPhase
---@field viewers integer|nil
---@field peak_viewers integer the highest viewer count seen
---@field likes integer|nil
---@field total_views integer|nil
---@field started_at integer|nil milliseconds since 1970
---@field chat ChatFeedState
---@field simulated boolean

---@class StreamTotals
---@field streams integer how many streams are followed
---@field live boolean at least one is live
---@field title string|nil the title of the only stream, or "3 streams"
---@field viewers integer|nil the sum over the streams
---@field likes integer|nil
---@field total_views integer|nil
---@field started_at integer|nil the earliest start

stream = {}

--- Calls `handler` for each stream event ("stream.update", "stream.start", ...).
--- Needs "stream.read".
---@param event EventName|string
---@param handler fun(state: StreamState)
---@return integer id
function stream.on(event, handler) end

--- Needs "stream.read".
---@param id integer
---@return boolean removed
function stream.off(id) end

--- Every followed stream, in follow order. Needs "stream.read".
---@return StreamState[]
function stream.list() end

--- The totals over every followed stream. Needs "stream.read".
---@return StreamTotals
function stream.state() end

---------------------------------------------------------------------------------------------
-- Notifications and dialogs
---------------------------------------------------------------------------------------------

---@alias NotifyLevel "info"|"success"|"warning"|"error"

---@class NotifyAction
---@field label string|nil default "OK"
---@field on_click fun(value: any)|nil called once, for the first action clicked

---@class NotifySpec
---@field title string|nil
---@field message string|nil
---@field level NotifyLevel|nil default "info"
---@field duration number|nil milliseconds on screen (0 to 600000, default 5000; 0 stays until dismissed)
---@field actions NotifyAction[]|nil up to 3 buttons

ui = {}

--- Shows a notification inside Tessoray. Needs "ui.notify". Returns its id.
---@param spec NotifySpec|string
---@return string id
function ui.notify(spec) end

---@class ModalButton
---@field id string
---@field label string
---@field primary boolean|nil
---@field danger boolean|nil

---@class ModalResult
---@field button string|nil the id of the button pressed; nil when the dialog was dismissed
---@field dismissed boolean|nil true when the dialog was closed without a button
---@field values table<string, any> the values of the inputs in the dialog, by `name`

---@class ModalSpec
---@field title string|nil default the plugin's name
---@field body string|UiNode|nil used when there is no `content`
---@field content UiNode|nil an interface tree
---@field buttons ModalButton[]|nil up to 4; default one OK button
---@field width "sm"|"md"|"lg"|nil
---@field dismissable boolean|nil false keeps it open until a button is pressed
---@field on_result fun(result: ModalResult)|nil

--- Opens a dialog over the app. Needs "ui.modal". Returns the dialog's id.
---@param spec ModalSpec
---@return string id
function ui.modal(spec) end

--- Closes a dialog opened with ui.modal. Needs "ui.modal".
---@param id string
function ui.close(id) end

--- A dialog titled "Notice" with one OK button. Needs "ui.modal".
---@param message any
---@param on_close fun()|nil
---@return string id
function ui.alert(message, on_close) end

---@class ConfirmOptions
---@field title string|nil default "Are you sure?"
---@field yes string|nil the label of the yes button, default "Yes"
---@field no string|nil the label of the no button, default "Cancel"
---@field danger boolean|nil shows the yes button as dangerous

--- A yes/no question. Needs "ui.modal".
---@param message any
---@param on_answer fun(yes: boolean)
---@param opts ConfirmOptions|nil
---@return string id
function ui.confirm(message, on_answer, opts) end

--- A question with a text box; `on_answer` gets the text, or nil when cancelled. The default
--- may be left out. Needs "ui.modal".
---@param message any
---@param default string|fun(text: string|nil)|nil
---@param on_answer fun(text: string|nil)|nil
---@return string id
function ui.prompt(message, default, on_answer) end

---@alias AlertType "superchat"|"supersticker"|"member.new"|"member.gift"|"member.milestone"|"subscriber.new"

---@class AlertSpec
---@field type AlertType|nil default "superchat"
---@field name string|nil who it is from, default "Someone"
---@field amount number|nil
---@field currency string|nil default "USD"
---@field message string|nil
---@field detail string|nil

alerts = {}

--- Plays one of your alerts, as if the event had happened on your stream. Needs "alerts".
---@param spec AlertSpec
function alerts.show(spec) end

sounds = {}

--- Plays a sound of your Sound Library by name. Needs "sounds".
---@param name string
function sounds.play(name) end

---------------------------------------------------------------------------------------------
-- Interface building blocks
---------------------------------------------------------------------------------------------

--- A node of an interface tree: a table whose `type` names the kind, whose list part holds
--- the child nodes and whose other fields are properties. Function properties (`on_click`,
--- `on_change`, `on_submit`) are called when the user acts.
---@class UiNode
---@field type string
---@field key string|nil a stable key; changing it makes a fresh element (for example to empty an input)
---@field name string|nil inputs: the name their value has in a form
---@field gap number|nil
---@field padding number|nil
---@field align string|nil
---@field justify "start"|"center"|"end"|"between"|"around"|"evenly"|nil rows and columns: how the children spread
---@field grow boolean|nil
---@field muted boolean|nil
---@field disabled boolean|nil
---@field variant "primary"|"secondary"|"outline"|"ghost"|"danger"|nil buttons
---@field tone "accent"|"success"|"warning"|"danger"|nil texts, headings and badges: a colour of the theme
---@field icon string|nil
---@field on_click fun(form: table|nil)|nil
---@field on_change fun(value: any)|nil
---@field on_submit fun(value: any)|nil
---@field [integer] UiNode

--- Draws a tree into one of the plugin's surfaces: "window:<key>", "panel:<section id>",
--- "settings" or "page:<page id>" (and "page:<page id>/<tab id>"). The surface must exist, and its own
--- permission applies ("ui.window", "ui.dashboard" or "ui.app").
---@param target string
---@param tree UiNode
function ui.render(target, tree) end

--- A vertical stack of its children.
---@param props UiNode|table|nil
---@return UiNode
function ui.column(props) end
--- A horizontal row of its children.
---@param props UiNode|table|nil
---@return UiNode
function ui.row(props) end
--- A framed box.
---@param props UiNode|table|nil
---@return UiNode
function ui.card(props) end
--- A scrolling area.
---@param props UiNode|table|nil
---@return UiNode
function ui.scroll(props) end
--- A line between elements.
---@param props UiNode|table|nil
---@return UiNode
function ui.divider(props) end
--- Empty space that grows.
---@param props UiNode|table|nil
---@return UiNode
function ui.spacer(props) end
--- A small label (`text`, `color`).
---@param props UiNode|table|nil
---@return UiNode
function ui.badge(props) end
--- Monospaced text (`text`).
---@param props UiNode|table|nil
---@return UiNode
function ui.code(props) end
--- A picture (`src`, `width`, `height`).
---@param props UiNode|table|nil
---@return UiNode
function ui.image(props) end
--- A progress bar (`value`, `max`).
---@param props UiNode|table|nil
---@return UiNode
function ui.progress(props) end
--- A check box (`name`, `label`, `checked`, `on_change`).
---@param props UiNode|table|nil
---@return UiNode
function ui.checkbox(props) end
--- An on/off switch (`name`, `label`, `checked`, `on_change`).
---@param props UiNode|table|nil
---@return UiNode
function ui.switch(props) end
--- A drop-down list (`name`, `options`, `value`, `on_change`).
---@param props UiNode|table|nil
---@return UiNode
function ui.select(props) end
--- A slider (`name`, `min`, `max`, `step`, `value`, `on_change`).
---@param props UiNode|table|nil
---@return UiNode
function ui.slider(props) end
--- A text box of several lines (`name`, `value`, `placeholder`).
---@param props UiNode|table|nil
---@return UiNode
function ui.textarea(props) end
--- A table (`columns`, `rows`).
---@param props UiNode|table|nil
---@return UiNode
function ui.table(props) end
--- A list of rows (`items`).
---@param props UiNode|table|nil
---@return UiNode
function ui.list(props) end
--- A chat list (`messages`, `compact`, `max_height`).
---@param props UiNode|table|nil
---@return UiNode
function ui.chat(props) end
--- A text box of one line (`name`, `label`, `value`, `placeholder`, `on_submit`).
---@param props UiNode|table|nil
---@return UiNode
function ui.input(props) end
--- A text; give the text, or a table of properties.
---@param text any
---@param props UiNode|table|nil
---@return UiNode
function ui.text(text, props) end
--- A heading; give the text, or a table of properties.
---@param text any
---@param props UiNode|table|nil
---@return UiNode
function ui.heading(text, props) end
--- A button; give a label and a click function, or a table of properties.
---@param label any
---@param on_click fun(form: table|nil)|nil
---@param props UiNode|table|nil
---@return UiNode
function ui.button(label, on_click, props) end
--- A link that opens in the browser.
---@param label any
---@param url string
---@param props UiNode|table|nil
---@return UiNode
function ui.link(label, url, props) end

---------------------------------------------------------------------------------------------
-- Windows
---------------------------------------------------------------------------------------------

---@class WindowSpec
---@field key string|nil 1 to 30 characters: a-z, 0-9, "-" or "_"; "w" and a number when absent
---@field title string|nil default the plugin's name; its first 100 characters are shown
---@field width number|nil default 420, from 200 to 2400
---@field height number|nil default 520, from 120 to 1800
---@field min_width number|nil default 240, from 120 to 2400 (never more than width)
---@field min_height number|nil default 160, from 80 to 1800 (never more than height)
---@field resizable boolean|nil default true
---@field always_on_top boolean|nil default false
---@field on_close fun()|nil called once when the window has closed
---@field content UiNode|nil

---@class WindowHandle
---@field key string
---@field render fun(self: WindowHandle, tree: UiNode)
---@field close fun(self: WindowHandle)
---@field focus fun(self: WindowHandle)
---@field set_title fun(self: WindowHandle, title: string)

window = {}

--- Opens a window of the plugin's own (at most 6 at a time); with the key of a window that is
--- open, focuses it and redraws it when `content` is given. Needs "ui.window".
---@param spec WindowSpec|nil
---@return WindowHandle
function window.create(spec) end

--- Closes the window; its `on_close` runs once it has closed. Needs "ui.window".
---@param key string
function window.close(key) end

--- Brings the window to the front. Needs "ui.window".
---@param key string
function window.focus(key) end

--- Its first 100 characters are shown. Needs "ui.window".
---@param key string
---@param title string
function window.set_title(key, title) end

---------------------------------------------------------------------------------------------
-- The Dashboard
---------------------------------------------------------------------------------------------

---@class SectionSpec
---@field id string|nil 1-30 of a-z, 0-9, - and _; made up when absent (at most 10 sections)
---@field title string|nil default the plugin's name
---@field size "half"|"wide"|"full"|nil
---@field height number|nil pixels, 120 to 900
---@field content UiNode|nil

---@class SectionHandle
---@field id string
---@field render fun(tree: UiNode) also callable as handle:render(tree)
---@field remove fun()

dashboard = {}

--- Adds or redraws a section on the Dashboard. Needs "ui.dashboard".
---@param spec SectionSpec|nil
---@return SectionHandle
function dashboard.section(spec) end

--- Needs "ui.dashboard".
---@param id string
function dashboard.remove(id) end

---------------------------------------------------------------------------------------------
-- The plugin itself
---------------------------------------------------------------------------------------------

---@class SettingsSpec
---@field title string|nil default "Settings"
---@field content UiNode|nil

---@class SettingsHandle
---@field render fun(tree: UiNode) also callable as handle:render(tree)

---@class ConfigField
---@field key string letters, digits and _
---@field label string|nil
---@field type "text"|"number"|"switch"|"select"|"textarea"|nil
---@field default any
---@field min number|nil "number" fields
---@field max number|nil "number" fields
---@field options string[]|nil "select" fields
---@field rows integer|nil "textarea" fields, default 3
---@field placeholder string|nil

---@class ConfigSpec
---@field title string|nil
---@field fields ConfigField[]
---@field on_change fun(config: table, key: string)|nil

plugin = {}
---@type string the plugin's id
plugin.id = ""
---@type string
plugin.name = ""
---@type string
plugin.version = ""
---@type string the plugin's folder
plugin.dir = ""

--- Runs when the plugin stops (disabled, reloaded, removed, or the app quits).
---@param fn fun()
function plugin.on_unload(fn) end

--- The settings panel of the plugin's card. Needs "ui.dashboard".
---@param spec SettingsSpec|nil
---@return SettingsHandle
function plugin.settings(spec) end

--- A settings panel built from fields, with a Save button. Returns the live settings table,
--- which always holds the current values. The panel is drawn with "ui.dashboard"; the values
--- are saved and read back with "storage".
---@param spec ConfigSpec
---@return table
function plugin.config(spec) end

--- A table that is kept when the plugin's run ends (however it ends) and given back at its
--- next start while the app runs; the first time, `default` itself.
---@param default table
---@return table
function plugin.keep(default) end

--- Call it while main.lua runs: when this is the first run after the plugin's version
--- changed, `fn` is called at once with the old and the new version.
---@param fn fun(old_version: string, new_version: string)
function plugin.on_update(fn) end

--- Whether the plugin holds that permission now.
---@param permission string
---@return boolean
function plugin.has(permission) end

--- Asks for one of the plugin's "optional_permissions" when a feature needs it.
---@param permission string
---@param why string|nil
---@param on_answer fun(ok: boolean)|nil
function plugin.request(permission, why, on_answer) end

--- Reads a secret (a key, a token) kept in the system's credential store; with a second
--- argument, stores it (nil deletes it). Needs "storage".
---@param name string
---@param value string|nil
---@return string|nil
function plugin.secret(name, value) end

--- The older name of table.unpack, kept for code written for older Lua.
---@generic T
---@param list T[]
---@param i integer|nil
---@param j integer|nil
---@return T ...
function unpack(list, i, j) end

--- Loads another Lua file of the plugin, like require("lib.util") for lib/util.lua.
---@param name string
---@return any
function require(name) end

lib = {}

--- Loads a module of a library plugin named in "libraries" of plugin.json: "helpers" loads
--- that library's init.lua, "helpers/text.words" its text/words.lua. It runs once per plugin
--- run, as the caller's own code; the value it returns is given back (true for nothing).
---@param name string
---@return any
function lib.require(name) end

---------------------------------------------------------------------------------------------
-- Storage, timers, logging, data
---------------------------------------------------------------------------------------------

storage = {}

--- Needs "storage". Values are JSON-like: nil, booleans, numbers, strings and tables. The
--- plugin's storage holds up to 1 MB.
---@param key string
---@param default any returned when the key is not stored
---@return any
function storage.get(key, default) end

--- Stores a value; nil removes the key. Needs "storage".
---@param key string
---@param value any
function storage.set(key, value) end

--- Needs "storage".
---@param key string
---@return boolean existed
function storage.delete(key) end

--- Every key, in byte order. Needs "storage".
---@return string[]
function storage.keys() end

--- Removes every key. Needs "storage".
function storage.clear() end

--- Offers a ".csv", ".txt" or ".json" file (up to 2 MB) for the user to save; the callback
--- hears the outcome. Needs "storage".
---@param name string the suggested file name, up to 80 characters
---@param text string
---@param callback fun(result: any, err: string|nil)|nil
---@return integer request_id
function storage.save_file(name, text, callback) end

--- A query: nothing (every row), a function of the row, or a table from field name to the
--- wanted value, or to a test such as {gte = 10}, {ne = "x"}, {contains = "text"} or {in = {...}}.
---@alias RowQuery table|fun(row: table): boolean|nil

---@class RowOptions
---@field sort string|nil the field to sort by, default "id"
---@field desc boolean|nil
---@field limit integer|nil

---@class StorageTable
---@field insert fun(self: StorageTable, row: table): integer gives the row its `id` and returns it
---@field get fun(self: StorageTable, id: integer): table|nil
---@field update fun(self: StorageTable, id: integer, fields: table): boolean false when there is no such row
---@field remove fun(self: StorageTable, id: integer): boolean
---@field find fun(self: StorageTable, query: RowQuery, options: RowOptions|nil): table[]
---@field first fun(self: StorageTable, query: RowQuery, options: RowOptions|nil): table|nil
---@field count fun(self: StorageTable, query: RowQuery): integer
---@field all fun(self: StorageTable, options: RowOptions|nil): table[]
---@field upsert fun(self: StorageTable, query: RowQuery, fields: table): integer updates the first match, or inserts
---@field clear fun(self: StorageTable)

--- A table of rows kept in the plugin's storage under a name of 1 to 40 letters, digits,
--- "_" or "-". Needs "storage".
---@param name string
---@return StorageTable
function storage.table(name) end

--- Writes rows (or every row of a storage table, by name) as CSV and asks the user where to
--- save it. Needs "storage".
---@param rows table[]|string
---@param file_name string|nil default "export.csv"
---@param callback fun(result: any, err: string|nil)|nil
---@return integer request_id
function storage.export_csv(rows, file_name, callback) end

timer = {}

--- Calls `fn` once after `ms` milliseconds (0 to one day). Returns the timer's id.
---@param ms integer
---@param fn fun()
---@return integer id
function timer.after(ms, fn) end

--- Calls `fn` every `ms` milliseconds (at least 50).
---@param ms integer
---@param fn fun()
---@return integer id
function timer.every(ms, fn) end

---@param id integer
---@return boolean cancelled
function timer.cancel(id) end

time = {}

--- Milliseconds since 1970, as an integer.
---@return integer
function time.now() end

--- The local time of `ms` (default now). The format uses YYYY, MMM (Jan), ddd (Sun), MM,
--- DD, HH (00-23), hh (01-12), mm, ss and A (AM/PM), like "DD MMM YYYY, hh:mm A"; a format
--- with "%" is an os.date pattern.
---@param ms integer|nil
---@param format string|nil default "HH:mm"
---@return string
function time.format(ms, format) end

--- A length of time like "1h 05m", "4m 09s" or "42s".
---@param ms integer
---@return string
function time.duration(ms) end

log = {}
--- Writes a line to the plugin's console.
---@param ... any
function log.debug(...) end
---@param ... any
function log.info(...) end
---@param ... any
function log.warn(...) end
---@param ... any
function log.error(...) end

--- Records a number the Plugins page charts for the plugin.
---@param name string
---@param value number
function log.metric(name, value) end

--- Logs a readable text of any value and returns it.
---@param value any
---@return string
function log.inspect(value) end

--- Logs rows as a text table and returns it.
---@param rows table[]
---@param columns string[]|nil
---@return string
function log.table(rows, columns) end

--- Like log.info, with the source "print".
---@param ... any
function print(...) end

json = {}

--- JSON text of a value; `pretty` indents by two spaces.
---@param value any
---@param pretty boolean|nil
---@return string
function json.encode(value, pretty) end

--- The value of a JSON text, or nil and the reason.
---@param text string
---@return any value
---@return string|nil err
function json.decode(text) end

---------------------------------------------------------------------------------------------
-- Talking to the rest of Tessoray
---------------------------------------------------------------------------------------------

---@class AppInfo
---@field version string the app's version
---@field platform string
---@field debug boolean
---@field api integer the plugin API version, 1

app = {}

--- The app's version and the plugin API version.
---@return AppInfo
function app.info() end

--- Opens a web address in the browser. Needs "app.open_url".
---@param url string
function app.open_url(url) end

---@class BusMessage
---@field from string the sending plugin's id
---@field data any

bus = {}

--- Sends a message to every plugin listening on that name (1 to 60 letters, digits, ".",
--- "_" or "-"). Needs "bus".
---@param name string
---@param data any
function bus.emit(name, data) end

--- Calls `handler` for every message of that name. Needs "bus".
---@param name string
---@param handler fun(message: BusMessage)
---@return integer id
function bus.on(name, handler) end

--- Needs "bus".
---@param id integer
---@return boolean removed
function bus.off(id) end

--- Answers calls of `method` from other plugins (bus.call). The function's result is sent
--- back; an error it raises is sent as the error. Needs "bus".
---@param method string letters, digits, "_" or "-"
---@param fn fun(args: any, from: string): any
---@return integer id
function bus.handle(method, fn) end

--- Calls a method another plugin handles; the callback gets its result, or nil and the error
--- (after 10 seconds without an answer: "no answer from ..."). Needs "bus".
---@param target string the other plugin's id
---@param method string
---@param args any
---@param callback fun(result: any, err: string|nil)
---@return integer request_id
function bus.call(target, method, args, callback) end

---------------------------------------------------------------------------------------------
-- Overlays
---------------------------------------------------------------------------------------------

---@class ConfettiOptions
---@field seconds number|nil
---@field count integer|nil
---@field colors string[]|nil

---@class RainSpec
---@field image string|nil a picture address
---@field text string|nil
---@field emote string|nil
---@field count integer|nil
---@field seconds number|nil

---@class LowerThirdSpec
---@field title string
---@field subtitle string|nil
---@field accent string|nil a colour
---@field position string|nil
---@field seconds number|nil

---@class SpawnOptions
---@field vars table<string, any>|nil
---@field seconds number|nil
---@field x number|nil
---@field y number|nil
---@field scale number|nil

---@class DrawOptions
---@field x number|nil
---@field y number|nil
---@field width number|nil
---@field seconds number|nil

---@class CanvasSpec
---@field id string|nil default "canvas"
---@field width number|nil default 640
---@field height number|nil default 360
---@field x number|nil
---@field y number|nil

--- A drawing surface on stream. Draw, then commit to show the frame.
---@class Canvas
---@field clear fun(self: Canvas, color: string|nil)
---@field rect fun(self: Canvas, x: number, y: number, w: number, h: number, color: string)
---@field circle fun(self: Canvas, x: number, y: number, r: number, color: string)
---@field line fun(self: Canvas, x1: number, y1: number, x2: number, y2: number, color: string, width: number|nil)
---@field text fun(self: Canvas, x: number, y: number, text: string, color: string|nil, size: number|nil, align: string|nil)
---@field image fun(self: Canvas, address: string, x: number, y: number, w: number|nil, h: number|nil)
---@field commit fun(self: Canvas): boolean sends the frame; false when it came too soon

---@alias AppCallback fun(result: any, err: string|nil)

overlay = {}

--- Sets a value your overlays show as {{plugin.<id>.<name>}}; nil removes it. Needs "overlay".
---@param name string up to 32 characters
---@param value boolean|number|string|nil
function overlay.set(name, value) end

--- Needs "overlay".
---@param name string
---@return boolean|number|string|nil
function overlay.get(name) end

--- Removes every value the plugin set. Needs "overlay".
function overlay.clear() end

--- Presses a button of your overlays, as the deck would. Needs "overlay".
---@param button string
---@param callback AppCallback|nil
---@return integer request_id
function overlay.press(button, callback) end

--- Needs "overlay".
---@param opts ConfettiOptions|nil
---@param callback AppCallback|nil
---@return integer request_id
function overlay.confetti(opts, callback) end

--- Makes pictures, emotes or text rain down. Needs "overlay".
---@param spec RainSpec
---@param callback AppCallback|nil
---@return integer request_id
function overlay.rain(spec, callback) end

--- Needs "overlay".
---@param spec LowerThirdSpec
---@param callback AppCallback|nil
---@return integer request_id
function overlay.lower_third(spec, callback) end

--- Shows one of your widgets for a while. Needs "overlay".
---@param widget string
---@param opts SpawnOptions|nil
---@param callback AppCallback|nil
---@return integer request_id
function overlay.spawn(widget, opts, callback) end

--- Switches the overlays' performance mode. Needs "overlay".
---@param mode string
---@param callback AppCallback|nil
---@return integer request_id
function overlay.performance(mode, callback) end

--- Draws an interface tree on stream. Needs "overlay".
---@param id string
---@param tree UiNode
---@param opts DrawOptions|nil
function overlay.draw(id, tree, opts) end

--- Needs "overlay".
---@param id string
function overlay.clear_draw(id) end

--- Needs "overlay".
---@param spec CanvasSpec|nil
---@return Canvas
function overlay.canvas(spec) end

---------------------------------------------------------------------------------------------
-- OBS
---------------------------------------------------------------------------------------------

---@class ObsAudioInput
---@field name string
---@field label string
---@field kind string
---@field muted boolean

---@class ObsState
---@field connected boolean
---@field scene string|nil the scene on air
---@field scenes string[]
---@field streaming boolean
---@field recording boolean
---@field audio ObsAudioInput[]
---@field fps number|nil
---@field cpu number|nil OBS's own use of the processor, in percent
---@field dropped_frames integer|nil

---@class ObsTransform
---@field x number|nil -10000 to 10000
---@field y number|nil
---@field scale number|nil 0.01 to 20
---@field scale_x number|nil
---@field scale_y number|nil
---@field rotation number|nil -360 to 360

---@class ObsScreenshotOptions
---@field width integer|nil 64 to 1920, default 640

---@class ObsFilter
---@field name string
---@field kind string
---@field enabled boolean

--- Changes answer `true`, or `false` and the reason (for example when OBS isn't connected).
---@alias ObsCallback fun(ok: any, err: string|nil)

obs = {}

--- Calls `handler` for an OBS event ("obs.scene", "obs.streaming", "obs.recording",
--- "obs.connected", "obs.talking"). Needs "obs".
---@param event EventName|string
---@param handler fun(payload: any)
---@return integer id
function obs.on(event, handler) end

--- Needs "obs".
---@param id integer
---@return boolean removed
function obs.off(id) end

--- Scenes, audio inputs and what OBS is doing. Needs "obs".
---@return ObsState
function obs.state() end

--- Switches the scene on air. Needs "obs".
---@param scene string
---@param callback ObsCallback|nil
---@return integer request_id
function obs.set_scene(scene, callback) end

--- Mutes (true) or unmutes an audio input. Needs "obs".
---@param input string
---@param muted boolean
---@param callback ObsCallback|nil
---@return integer request_id
function obs.set_mute(input, muted, callback) end

--- Shows or hides a source in a scene. Needs "obs".
---@param scene string
---@param source string
---@param visible boolean
---@param callback ObsCallback|nil
---@return integer request_id
function obs.set_source_visible(scene, source, visible, callback) end

--- The latest audio levels of the inputs, by name. Needs "obs".
---@return table<string, number>
function obs.levels() end

--- Whether an input (default: the microphone) hears talking now. Needs "obs".
---@param input string|nil
---@return boolean
function obs.talking(input) end

--- Saves the replay buffer. Needs "obs".
---@param callback ObsCallback|nil
---@return integer request_id
function obs.save_replay(callback) end

--- A JPEG picture of a source (default: the scene on air) as a data address. Needs "obs".
---@param source string|nil
---@param opts ObsScreenshotOptions|nil
---@param callback fun(image: string|nil, err: string|nil)|nil
---@return integer request_id
function obs.screenshot(source, opts, callback) end

--- Needs "obs".
---@param source string
---@param callback fun(filters: ObsFilter[]|nil, err: string|nil)
---@return integer request_id
function obs.filters(source, callback) end

--- Turns a filter of a source on or off. Needs "obs".
---@param source string
---@param filter string
---@param on boolean
---@param callback ObsCallback|nil
---@return integer request_id
function obs.filter(source, filter, on, callback) end

--- Moves, scales or turns a source in a scene. Needs "obs".
---@param scene string
---@param source string
---@param transform ObsTransform
---@param callback ObsCallback|nil
---@return integer request_id
function obs.transform(scene, source, transform, callback) end

--- Needs "obs".
---@param scene string
---@param source string
---@param callback fun(transform: ObsTransform|nil, err: string|nil)
---@return integer request_id
function obs.get_transform(scene, source, callback) end

--- Plays, pauses, stops, restarts, or goes to the next or previous item of a media source.
--- Needs "obs".
---@param source string
---@param action "play"|"pause"|"stop"|"restart"|"next"|"previous"
---@param callback ObsCallback|nil
---@return integer request_id
function obs.media(source, action, callback) end

--- Sets the text of a text source (up to 2000 characters). Needs "obs".
---@param source string
---@param text string
---@param callback ObsCallback|nil
---@return integer request_id
function obs.set_text(source, text, callback) end

--- Needs "obs".
---@param input string
---@param callback fun(db: number|nil, err: string|nil)
---@return integer request_id
function obs.get_volume(input, callback) end

--- Sets an input's volume, -100 dB (silent) to 26 dB. Needs "obs".
---@param input string
---@param db number
---@param callback ObsCallback|nil
---@return integer request_id
function obs.set_volume(input, db, callback) end

--- Fades an input's volume to `db` over `ms` milliseconds (default 400). Needs "obs".
---@param input string
---@param db number
---@param ms integer|nil
---@param callback fun()|nil
function obs.fade_volume(input, db, ms, callback) end

---------------------------------------------------------------------------------------------
-- AI
---------------------------------------------------------------------------------------------

---@class AiTurn
---@field role "user"|"assistant"
---@field text string

---@class AiOptions
---@field system string|nil instructions for the AI
---@field json boolean|nil ask for a JSON answer (decoded for you)
---@field image string|nil a picture address to look at
---@field history AiTurn[]|nil the conversation so far

---@class AiLabel
---@field label string
---@field confidence number

---@class AiSessionSpec
---@field system string|nil
---@field keep integer|nil how many turns to remember, 1 to 10 (default 10)

--- A conversation that remembers its last turns.
---@class AiSession
---@field ask fun(self: AiSession, prompt: string, options: AiOptions|fun(answer: any, err: string|nil), callback: fun(answer: any, err: string|nil)|nil)
---@field forget fun(self: AiSession)
---@field history fun(self: AiSession): AiTurn[]

ai = {}

--- Asks Tessoray's AI, paid with your AI credits (2 requests at a time per plugin). The
--- options may be left out; the answer is a text, or a table when `json` was asked. Needs "ai".
---@param prompt string
---@param options AiOptions|fun(answer: any, err: string|nil)|nil
---@param callback fun(answer: any, err: string|nil)|nil
---@return integer request_id
function ai.ask(prompt, options, callback) end

--- Picks the label that fits the text best. Needs "ai".
---@param text string
---@param labels string[] at least two
---@param callback fun(result: AiLabel|nil, err: string|nil)
---@return integer request_id
function ai.classify(text, labels, callback) end

--- Translates text into a language such as "Hindi". Needs "ai".
---@param text string
---@param language string
---@param callback fun(text: string|nil, err: string|nil)|nil
---@return integer request_id
function ai.translate(text, language, callback) end

--- Needs "ai".
---@param spec AiSessionSpec|nil
---@return AiSession
function ai.session(spec) end

---------------------------------------------------------------------------------------------
-- Past streams
---------------------------------------------------------------------------------------------

---@class PastStream
---@field id string
---@field video_id string|nil
---@field title string|nil
---@field started_at integer milliseconds since 1970
---@field ended_at integer
---@field minutes number
---@field peak_viewers integer
---@field avg_viewers number|nil
---@field likes integer|nil
---@field chat_lines integer
---@field chatters integer
---@field super_chats integer
---@field super_chat_totals table<string, number> by currency code
---@field members integer new members
---@field gifts integer memberships gifted
---@field clips integer
---@field hype_moments table|nil
---@field step_min number minutes between two points of the curves
---@field viewers integer[]|nil history.stream only: viewers at each step
---@field chat integer[]|nil history.stream only: chat lines in each step

---@class StreamsQuery
---@field limit integer|nil 1 to 200, default 20
---@field days number|nil only streams that started in the last `days` days

---@class WeekNumbers
---@field streams integer
---@field minutes number
---@field avg_viewers number|nil
---@field peak integer
---@field avg_chatters number
---@field chat_lines integer
---@field super_chats integer
---@field super_chat_totals table<string, number>
---@field members integer
---@field gifts integer
---@field previous WeekNumbers|nil the seven days before

history = {}

--- "history.recorded": a finished stream was saved. Needs "history".
---@param event EventName|string
---@param handler fun(stream: PastStream)
---@return integer id
function history.on(event, handler) end

--- Needs "history".
---@param id integer
---@return boolean removed
function history.off(id) end

--- Past streams recorded on this PC, newest first, without their curves. Needs "history".
---@param query StreamsQuery|nil
---@return PastStream[]
function history.streams(query) end

--- One past stream with its viewers and chat, or nil. Needs "history".
---@param id string
---@return PastStream|nil
function history.stream(id) end

--- The last seven days' figures, with the seven days before; nil before any stream was
--- recorded. Needs "history".
---@return WeekNumbers|nil
function history.week() end

---------------------------------------------------------------------------------------------
-- Chat commands and tools
---------------------------------------------------------------------------------------------

---@class CommandOptions
---@field aliases string[]|nil
---@field cooldown number|nil seconds between two uses by anyone
---@field per_user number|nil seconds before the same viewer may use it again
---@field who "everyone"|"members"|"mods"|"owner"|nil who may use it (you always may)
---@field on_cooldown fun(ctx: CommandContext, seconds_left: integer)|nil
---@field description string|nil

---@class CommandContext
---@field name string the command's own name, even when an alias was typed
---@field args string[] the words after it
---@field rest string the text after it
---@field chat ChatMessage
---@field user ChatAuthor
---@field reply fun(text: string) answers in chat (with "youtube.chat"), else as a notification (with "ui.notify"), else in the console

---@class CommandInfo
---@field name string
---@field who string
---@field cooldown number
---@field per_user number
---@field aliases string[]
---@field description string|nil
---@field used integer

commands = {}

--- Adds a chat command: "dice" answers "!dice". The function may return false when the use
--- should not count against the cooldowns. Needs "chat.read".
---@param name string 1 to 30 letters, digits, "_" or "-"
---@param options CommandOptions|fun(ctx: CommandContext): boolean|nil
---@param fn fun(ctx: CommandContext): boolean|nil
---@return string name
function commands.add(name, options, fn) end

---@param name string
---@return boolean existed
function commands.remove(name) end

---@return CommandInfo[]
function commands.list() end

---@class WaitSpec
---@field from string|nil a viewer's name or channel id
---@field match string|fun(msg: ChatMessage): boolean|nil a Lua pattern or a test
---@field stream string|nil
---@field timeout number|nil seconds (1 to 3600, default 30); then the callback gets nil

---@class WaitHandle
---@field cancel fun(self: WaitHandle)

--- Waits for the next chat message that matches. Needs "chat.read".
---@param spec WaitSpec
---@param callback fun(msg: ChatMessage|nil)
---@return WaitHandle
function chats.wait_for(spec, callback) end

--- Messages per minute over the last `minutes` (default 1). Needs "chat.read".
---@param minutes number|nil
---@return number
function chats.rate(minutes) end

--- A viewer's recent messages (default 20). Needs "chat.read".
---@param user string|ChatAuthor
---@param n integer|nil
---@return ChatMessage[]
function chats.from(user, n) end

rate = {}

--- A limiter per key: true when one more use fits `n` uses in `secs` seconds (defaults 1
--- and 60), else false and the seconds to wait.
---@param key string
---@param n integer|nil
---@param secs number|nil
---@return boolean ok
---@return number|nil wait_seconds
function rate.limit(key, n, secs) end

--- Forgets one key, or every key.
---@param key string|nil
function rate.reset(key) end

schedule = {}

--- Runs `fn` every day at a local time like "21:00".
---@param at string
---@param fn fun()
---@return integer job_id
function schedule.daily(at, fn) end

--- Runs `fn` once at a moment like time.now() + 60000.
---@param ms integer
---@param fn fun()
---@return integer job_id
function schedule.at(ms, fn) end

--- When the job runs next, or nil.
---@param id integer
---@return integer|nil
function schedule.next(id) end

---@param id integer
---@return boolean existed
function schedule.cancel(id) end

---------------------------------------------------------------------------------------------
-- Counters, queues, countdowns and leaderboards
---------------------------------------------------------------------------------------------
-- Each widget can show a box on the Dashboard (with "ui.dashboard"), answer a chat command
-- (with "chat.read"), keep its state (with "storage") and publish overlay values (with
-- "overlay"); a part whose permission the plugin lacks is simply left out.

---@class CounterOptions
---@field title string|nil
---@field start integer|nil default 0
---@field command string|nil a chat command that tells the count (mods and you can change it)
---@field cooldown number|nil the command's cooldown in seconds, default 5
---@field dashboard boolean|nil
---@field save boolean|nil

---@class Counter
---@field name string
---@field value number
---@field get fun(self: Counter): number
---@field set fun(self: Counter, value: number) a value that is not a number sets 0
---@field add fun(self: Counter, n: number|nil) n defaults to 1; a negative n takes away
---@field reset fun(self: Counter) back to the start value
---@field on_change fun(self: Counter, fn: fun(value: number))

counter = {}

--- A counter; its overlay value is {{plugin.<id>.<name>}}. Names are up to 32 characters.
---@param name string
---@param options CounterOptions|nil
---@return Counter
function counter.create(name, options) end

---@class QueueOptions
---@field title string|nil
---@field max integer|nil 1 to 500, default 50
---@field join string|false|nil the join command, default "join"
---@field leave string|false|nil the leave command, default "leave"
---@field who "everyone"|"members"|"mods"|nil who may join, default "everyone"
---@field dashboard boolean|nil
---@field save boolean|nil

---@class QueueEntry
---@field id string the viewer's key
---@field name string the display name
---@field at integer when they joined, milliseconds since 1970

---@alias Viewerish ChatMessage|ChatAuthor|string a chat message, its author or a name

---@class Queue
---@field name string
---@field join fun(self: Queue, user: Viewerish): integer|nil, string|nil, integer|nil the place; or nil, "already" and the place; or nil and "full"
---@field leave fun(self: Queue, user: Viewerish): boolean
---@field position fun(self: Queue, user: Viewerish): integer|nil
---@field next fun(self: Queue): QueueEntry|nil takes the first entry off
---@field peek fun(self: Queue, n: integer|nil): QueueEntry[] the first n (default 1)
---@field list fun(self: Queue): QueueEntry[]
---@field size fun(self: Queue): integer
---@field remove fun(self: Queue, place: integer): QueueEntry|nil takes that place off
---@field clear fun(self: Queue)
---@field on_change fun(self: Queue, fn: fun(items: QueueEntry[]))

queue = {}

--- A viewer queue with join and leave commands. Its overlay values are <name>_next,
--- <name>_size and <name>_list. Names are up to 20 characters.
---@param name string
---@param options QueueOptions|nil
---@return Queue
function queue.create(name, options) end

---@class CountdownOptions
---@field title string|nil
---@field dashboard boolean|nil

---@class Countdown
---@field name string
---@field start fun(self: Countdown, seconds: number|nil) a new length when given
---@field resume fun(self: Countdown) the same as start()
---@field pause fun(self: Countdown)
---@field reset fun(self: Countdown, seconds: number|nil) stops it; a new full length when given
---@field add fun(self: Countdown, seconds: number|nil) default 60; a negative number takes away
---@field left fun(self: Countdown): integer whole seconds left (a started second counts)
---@field running fun(self: Countdown): boolean
---@field on_tick fun(self: Countdown, fn: fun(seconds_left: integer))
---@field on_done fun(self: Countdown, fn: fun())

countdown = {}

--- A countdown of `seconds` (default 60); its overlay values are <name> ("m:ss"),
--- <name>_seconds and <name>_running. Names are up to 24 characters.
---@param name string
---@param seconds number|nil
---@param options CountdownOptions|nil
---@return Countdown
function countdown.create(name, seconds, options) end

---@class LeaderboardOptions
---@field title string|nil
---@field size integer|nil 1 to 50, default 10
---@field reset "never"|"daily"|"weekly"|nil
---@field dashboard boolean|nil
---@field save boolean|nil

---@class LeaderboardRow
---@field id string the viewer's key
---@field name string
---@field score number
---@field rank integer

---@class Leaderboard
---@field name string
---@field add fun(self: Leaderboard, user: Viewerish, n: number|nil): number adds n (default 1); the new score
---@field set fun(self: Leaderboard, user: Viewerish, n: number|nil): number
---@field get fun(self: Leaderboard, user: Viewerish): number 0 for someone without a score
---@field rank fun(self: Leaderboard, user: Viewerish): integer|nil
---@field top fun(self: Leaderboard, n: integer|nil): LeaderboardRow[]
---@field reset fun(self: Leaderboard)
---@field on_change fun(self: Leaderboard, fn: fun(top: LeaderboardRow[]))

leaderboard = {}

--- A leaderboard; its overlay values are <name>_1_name … <name>_5_score. Names are up to 24
--- characters.
---@param name string
---@param options LeaderboardOptions|nil
---@return Leaderboard
function leaderboard.create(name, options) end

---------------------------------------------------------------------------------------------
-- Data tools
---------------------------------------------------------------------------------------------

csv = {}

--- CSV text of rows (tables), with a header line of the columns (default: every key, sorted).
---@param rows table[]
---@param columns string[]|nil
---@return string
function csv.encode(rows, columns) end

---@class CsvOptions
---@field header boolean|nil the first line names the columns (default true)

--- Rows of a CSV text: tables by column name, or lists when `header` is false.
---@param text string
---@param options CsvOptions|nil
---@return table[]
function csv.decode(text, options) end

---@class RedactOptions
---@field links boolean|nil
---@field emails boolean|nil
---@field upi boolean|nil payment addresses
---@field cards boolean|nil card numbers
---@field phones boolean|nil

privacy = {}

--- The text with links, e-mail addresses, payment addresses, card numbers and phone numbers
--- replaced by "[link]", "[email]", "[upi]", "[card]" and "[phone]". Every kind is on unless
--- set to false.
---@param text string
---@param options RedactOptions|nil
---@return string
function privacy.redact(text, options) end

crypto = {}

--- SHA-256 of a string, as 64 hex digits.
---@param s string
---@return string
function crypto.sha256(s) end

--- HMAC-SHA-256 of a message with a key, as 64 hex digits.
---@param key string
---@param message string
---@return string
function crypto.hmac_sha256(key, message) end

---@param s string
---@return string
function crypto.base64_encode(s) end

--- The decoded bytes, or nil for text that is not Base64.
---@param s string
---@return string|nil
function crypto.base64_decode(s) end

--- A random UUID of 36 characters.
---@return string
function crypto.uuid() end

---@class QrOptions
---@field size integer|nil pixels across, 64 to 1024 (default 256)
---@field color string|nil "#rrggbb" (default "#000000")
---@field background string|nil "#rrggbb" (default "#ffffff")

qr = {}

--- A QR code of the text as an SVG data address, for ui.image or overlays.
---@param text string
---@param opts QrOptions|nil
---@return string
function qr.make(text, opts) end

---@class EmoteQuery
---@field stream string|nil
---@field minutes number|nil how far back to count (default 10, from 0.1 to 600)

---@class Emote
---@field name string like ":fire:"
---@field image string|nil the picture address
---@field count integer how often it was used

emotes = {}

--- The emotes used in chat, most used first. Needs "chat.read".
---@param opts EmoteQuery|nil
---@return Emote[]
function emotes.list(opts) end

--- The `n` most used emotes (default 5, at most 50). Needs "chat.read".
---@param n integer|nil
---@param opts EmoteQuery|nil
---@return Emote[]
function emotes.top(n, opts) end

--- The picture address of an emote (":fire:" or "fire"), or nil. Needs "chat.read".
---@param name string
---@return string|nil
function emotes.image(name) end

---------------------------------------------------------------------------------------------
-- Plugin tools
---------------------------------------------------------------------------------------------

---@class TestResult
---@field name string
---@field ok boolean
---@field error string|nil
---@field ms integer

---@class TestChatSpec
---@field author string|nil
---@field kind ChatKind|nil
---@field amount number|nil
---@field currency string|nil
---@field mod boolean|nil
---@field owner boolean|nil
---@field count integer|nil gifted memberships

test = {}

--- Adds a test case; it passes when `fn` returns without an error.
---@param name string
---@param fn fun()
function test.case(name, fn) end

--- Adds a test case that passes when it calls done() (done(reason) fails it).
---@param name string
---@param fn fun(done: fun(ok: boolean|nil, why: string|nil))
function test.async(name, fn) end

--- Raises `message` (or "expected it to be true") when the condition is false or nil.
---@param condition any
---@param message string|nil
function test.expect(condition, message) end

--- Raises when the two values differ (tables are compared deeply).
---@param got any
---@param want any
---@param message string|nil
function test.equal(got, want, message) end

--- Hands a made-up chat message to the plugin's own handlers.
---@param text string
---@param spec TestChatSpec|nil
function test.chat(text, spec) end

--- Runs every case, one after another, then calls `on_done`.
---@param on_done fun(passed: integer, failed: integer)|nil
function test.run(on_done) end

--- The last run's results, or nil.
---@return TestResult[]|nil
function test.results() end

i18n = {}

--- The app's language, like "en" or "hi-IN".
---@return string
function i18n.locale() end

--- The text for `key` from the plugin's locales/<language>.json (falling back to the bare
--- language, then English), with {name} placeholders filled from `vars`.
---@param key string
---@param vars table<string, any>|nil
---@return string
function i18n.t(key, vars) end

assets = {}

--- An address the app's pages and your overlays can load a file of the plugin's folder from.
---@param path string relative, with "/" between parts
---@return string
function assets.url(path) end

---------------------------------------------------------------------------------------------
-- Speech, the clipboard and the app
---------------------------------------------------------------------------------------------

---@class SayOptions
---@field voice string|nil a voice's name from tts.voices
---@field rate number|nil
---@field pitch number|nil
---@field volume number|nil
---@field interrupt boolean|nil stop what is being said first

---@class Voice
---@field name string
---@field language string

tts = {}

--- Reads text aloud. Needs "tts".
---@param text string
---@param opts SayOptions|nil
---@param callback fun(ok: any, err: string|nil)|nil
---@return integer request_id
function tts.say(text, opts, callback) end

--- Stops speaking. Needs "tts".
function tts.stop() end

--- Needs "tts".
---@param callback fun(voices: Voice[]|nil, err: string|nil)
---@return integer request_id
function tts.voices(callback) end

clipboard = {}

--- Puts text on the clipboard (a plugin can't read it). Needs "clipboard".
---@param text string
---@param callback fun(ok: any, err: string|nil)|nil
---@return integer request_id
function clipboard.copy(text, callback) end

---@class PageTab
---@field id string
---@field title string
---@field content UiNode|nil

---@class PageSpec
---@field id string|nil
---@field title string
---@field icon string|nil
---@field order integer|nil
---@field content UiNode|nil
---@field tabs PageTab[]|nil up to 8

---@class PageHandle
---@field id string
---@field render fun(self: PageHandle, tree: UiNode)
---@field render_tab fun(self: PageHandle, tab: string, tree: UiNode)
---@field remove fun(self: PageHandle)

--- Adds a page of the plugin's own to the sidebar. Needs "ui.app".
---@param spec PageSpec
---@return PageHandle
function ui.page(spec) end

--- Needs "ui.app".
---@param id string
function ui.remove_page(id) end

---@class PaletteCommand
---@field id string|nil
---@field name string
---@field description string|nil
---@field run fun()

--- Adds a command to the Ctrl+K palette. Needs "ui.app".
---@param spec PaletteCommand
---@return string id
function ui.command(spec) end

--- Needs "ui.app".
---@param id string
function ui.remove_command(id) end

---@class ContextMenuSpec
---@field id string|nil
---@field label string
---@field icon string|nil
---@field where string|nil where the item shows
---@field on_click fun(context: table)

--- Adds an item to the app's right-click menu. Needs "ui.app".
---@param spec ContextMenuSpec
---@return string id
function ui.context_menu(spec) end

--- Needs "ui.app".
---@param id string
function ui.remove_context_menu(id) end

---@class ChatMenuSpec
---@field id string|nil
---@field label string
---@field on_click fun(msg: ChatMessage)

--- Adds an item to a chat message's menu. Needs "ui.app".
---@param spec ChatMenuSpec
---@return string id
function chats.menu(spec) end

--- Needs "ui.app".
---@param id string
function chats.remove_menu(id) end

---@class Decoration
---@field badge string|nil a short text or emoji next to the name
---@field color string|nil the name's colour
---@field title string|nil a tooltip

--- Decorates a viewer's name in chat. Needs "ui.app".
---@param user ChatMessage|ChatAuthor|string
---@param spec Decoration
function chats.decorate(user, spec) end

--- Needs "ui.app".
---@param user ChatMessage|ChatAuthor|string
---@return boolean removed
function chats.undecorate(user) end

nav = {}

--- The same as ui.page. Needs "ui.app".
---@param spec PageSpec
---@return PageHandle
function nav.page(spec) end

--- Needs "ui.app".
---@param id string
function nav.remove(id) end

---------------------------------------------------------------------------------------------
-- Interface: more elements
---------------------------------------------------------------------------------------------
-- Each takes a table of properties (or nothing) and returns it as a node of its kind.

---@param props UiNode|table|nil
---@return UiNode
function ui.chart(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.tabs(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.tab(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.sortable(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.color(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.date(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.grid(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.center(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.split(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.collapse(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.group(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.toolbar(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.avatar(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.status(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.callout(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.empty(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.spinner(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.skeleton(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.timeline(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.quote(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.gauge(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.sparkline(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.timer(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.properties(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.steps(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.number(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.radio(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.segmented(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.multiselect(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.tags(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.search(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.rating(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.range(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.time(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.hotkey(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.menu(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.pagination(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.tree(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.popover(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.kanban(props) end
---@param props UiNode|table|nil
---@return UiNode
function ui.countdown(props) end
-- These take their main text first (or a table of properties).
--- An icon by name.
---@param name string|table
---@param props UiNode|table|nil
---@return UiNode
function ui.icon(name, props) end
--- A keyboard key.
---@param text string|table
---@param props UiNode|table|nil
---@return UiNode
function ui.kbd(text, props) end
---@param text string|table
---@param props UiNode|table|nil
---@return UiNode
function ui.chip(text, props) end
--- Text in Markdown.
---@param text string|table
---@param props UiNode|table|nil
---@return UiNode
function ui.markdown(text, props) end
--- Text with a copy button.
---@param text string|table
---@param props UiNode|table|nil
---@return UiNode
function ui.copy(text, props) end
--- A figure with its label.
---@param label string|table
---@param value any
---@param props UiNode|table|nil
---@return UiNode
function ui.stat(label, value, props) end

---------------------------------------------------------------------------------------------
-- Money, events, goals and the channel
---------------------------------------------------------------------------------------------

---@class StreamEvent
---@field id string
---@field ts integer when it happened, milliseconds since 1970
---@field type string "superchat", "supersticker", "member.new", "member.gift", "member.milestone" or "subscriber.new"
---@field name string the viewer's name
---@field amount TipAmount|nil what was paid, nil when nothing was
---@field text string|nil the viewer's message
---@field detail string|nil more about it, like where a tip came from
---@field simulated boolean true for test events that never happened on stream

---@class Goal
---@field name string
---@field title string|nil
---@field current number
---@field target number

---@class GoalSpec
---@field title string|nil
---@field current number|nil
---@field target number|nil

---@class ChannelInfo
---@field id string
---@field title string
---@field subscribers integer|nil
---@field videos integer|nil
---@field views integer|nil
---@field avatar string|nil

---@class ChannelVideo
---@field id string
---@field title string
---@field published_at integer|nil
---@field views integer|nil
---@field start_at integer|nil upcoming streams: when they are planned

money = {}

--- Your main currency, like "USD".
---@return string
function money.currency() end

--- Converts an amount between currencies (to yours by default), or nil when unknown.
---@param value number
---@param from string
---@param to string|nil
---@return number|nil
function money.convert(value, from, to) end

--- An amount as text, like "$5.00".
---@param value number
---@param currency string|nil
---@return string
function money.format(value, currency) end

events = {}

--- "events.subscriber.new" and the other stream events. Needs "stream.read".
---@param event EventName|string
---@param handler fun(e: StreamEvent)
---@return integer id
function events.on(event, handler) end

--- Needs "stream.read".
---@param id integer
---@return boolean removed
function events.off(id) end

--- The latest events, newest first. Needs "stream.read".
---@param n integer|nil
---@return StreamEvent[]
function events.recent(n) end

goals = {}

--- "goals.change". Needs "overlay".
---@param event EventName|string
---@param handler fun(goal: Goal)
---@return integer id
function goals.on(event, handler) end

--- Needs "overlay".
---@param id integer
---@return boolean removed
function goals.off(id) end

--- Needs "overlay".
---@return Goal[]
function goals.list() end

--- Needs "overlay".
---@param name string
---@return Goal|nil
function goals.get(name) end

--- Changes a goal. Needs "overlay".
---@param name string
---@param spec GoalSpec
---@param callback fun(ok: any, err: string|nil)|nil
---@return integer request_id
function goals.set(name, spec, callback) end

--- Adds to a goal's progress. Needs "overlay".
---@param name string
---@param amount number
---@param callback fun(ok: any, err: string|nil)|nil
---@return integer request_id
function goals.add(name, amount, callback) end

channel = {}

--- Your channel, or nil when you are signed out. Needs "stream.read".
---@return ChannelInfo|nil
function channel.info() end

--- Your latest videos. Needs "stream.read".
---@param n integer|nil
---@return ChannelVideo[]
function channel.videos(n) end

--- Your planned streams. Needs "stream.read".
---@return ChannelVideo[]
function channel.upcoming() end

---------------------------------------------------------------------------------------------
-- Your YouTube channel
---------------------------------------------------------------------------------------------
-- Each call uses part of your channel's daily YouTube allowance; see youtube.quota.

---@alias YoutubeCallback fun(result: any, err: string|nil)

---@class YoutubeBan
---@field id string
---@field channel_id string

youtube = {}

--- Sends a chat message as your channel. Needs "youtube.chat".
---@param text string
---@param callback YoutubeCallback|nil
---@return integer request_id
function youtube.send_chat(text, callback) end

--- Starts a chat poll. Needs "youtube.chat".
---@param question string
---@param options string[]
---@param callback YoutubeCallback|nil
---@return integer request_id
function youtube.poll(question, options, callback) end

--- Ends a poll (default: the open one). Needs "youtube.chat".
---@param id string|YoutubeCallback|nil
---@param callback YoutubeCallback|nil
---@return integer request_id
function youtube.end_poll(id, callback) end

--- Deletes a chat message. Needs "youtube.moderate".
---@param message ChatMessage|string
---@param callback YoutubeCallback|nil
---@return integer request_id
function youtube.delete_message(message, callback) end

--- Times a viewer out for 10 to 86400 seconds. Needs "youtube.moderate".
---@param who ChatMessage|ChatAuthor|string
---@param seconds integer
---@param callback fun(ban: YoutubeBan|nil, err: string|nil)|nil
---@return integer request_id
function youtube.timeout(who, seconds, callback) end

--- Bans a viewer from your chat. Needs "youtube.moderate".
---@param who ChatMessage|ChatAuthor|string
---@param callback fun(ban: YoutubeBan|nil, err: string|nil)|nil
---@return integer request_id
function youtube.ban(who, callback) end

--- Lifts a ban or time-out. Needs "youtube.moderate".
---@param ban YoutubeBan|string
---@param callback YoutubeCallback|nil
---@return integer request_id
function youtube.unban(ban, callback) end

--- Needs "youtube.manage".
---@param title string
---@param callback YoutubeCallback|nil
---@return integer request_id
function youtube.set_title(title, callback) end

--- Needs "youtube.manage".
---@param text string
---@param callback YoutubeCallback|nil
---@return integer request_id
function youtube.set_description(text, callback) end

--- The live stream's health as YouTube reports it. Needs "stream.read".
---@param callback YoutubeCallback
---@return integer request_id
function youtube.health(callback) end

--- A video's numbers (default: the live stream). Needs "stream.read".
---@param video string|YoutubeCallback|nil
---@param callback YoutubeCallback|nil
---@return integer request_id
function youtube.stream_stats(video, callback) end

--- How much of today's allowance is used. Needs "stream.read".
---@param callback YoutubeCallback
---@return integer request_id
function youtube.quota(callback) end

--- Your planned streams. Needs "stream.read".
---@return ChannelVideo[]
function youtube.upcoming() end

---------------------------------------------------------------------------------------------
-- Hotkeys, buttons, lights and controllers
---------------------------------------------------------------------------------------------

hotkeys = {}

--- Takes a global shortcut like "Ctrl+Shift+F1" that works even while a game has the focus
--- (up to 10 per plugin; a key the app or another plugin uses is refused). Needs "hotkeys".
---@param keys string
---@param handler fun(e: {keys: string})
---@return integer id
function hotkeys.on(keys, handler) end

--- Gives a shortcut back. Needs "hotkeys".
---@param keys string the same text given to hotkeys.on
---@return boolean removed
function hotkeys.off(keys) end

--- The plugin's shortcuts. Needs "hotkeys".
---@return string[]
function hotkeys.list() end

---@class PadButtonSpec
---@field id string 1 to 30 characters: a-z, 0-9, "-" and "_"
---@field label string up to 40 characters
---@field on_press fun()
---@field color string|nil like "#33aaff"
---@field group string|nil the heading the button goes under

remote = {}

--- Adds a button to your phone remote. Needs "ui.app".
---@param spec PadButtonSpec
---@return string id
function remote.button(spec) end

--- Needs "ui.app".
---@param id string
function remote.remove(id) end

deck = {}

--- Adds a button to your Stream Deck. Needs "ui.app".
---@param spec PadButtonSpec
---@return string id
function deck.button(spec) end

--- Needs "ui.app".
---@param id string
function deck.remove(id) end

---@class Light
---@field id string
---@field name string
---@field kind string "elgato", "hue", "nanoleaf" or "govee"
---@field color boolean whether the light can show colours
---@field online boolean|nil whether it took its last change; nil until it was first reached

---@class LightChange
---@field light string|nil a light's id or name, or a kind ("hue", "elgato", "nanoleaf", "govee"); all lights when absent
---@field on boolean|nil
---@field color string|nil "#rrggbb", "#rgb" or red, green, blue, white, yellow, orange, purple, pink, cyan
---@field brightness number|nil 0 to 100
---@field kelvin number|nil 2000 to 7000

---@class FlashOptions
---@field light string|nil
---@field times integer|nil
---@field ms integer|nil

--- Lights: the number of lights that took the change (or answered the flash).
---@alias DeviceCallback fun(result: any, err: string|nil)

lights = {}

--- The lights you added in Devices. Needs "lights".
---@return Light[]
function lights.list() end

--- Needs "lights".
---@param changes LightChange
---@param callback DeviceCallback|nil
---@return integer request_id
function lights.set(changes, callback) end

--- Turns one light (or all) off. Needs "lights".
---@param light string|DeviceCallback|nil
---@param callback DeviceCallback|nil
---@return integer request_id
function lights.off(light, callback) end

--- Flashes a colour, then puts the lights back. Needs "lights".
---@param color string
---@param options FlashOptions|DeviceCallback|nil
---@param callback DeviceCallback|nil
---@return integer request_id
function lights.flash(color, options, callback) end

--- One entity as homeassistant.state answers it; homeassistant.states lists entity_id, state
--- and name only, and homeassistant.call the entity_id and state of what it changed. A value
--- the server didn't give is nil.
---@class HaState
---@field entity_id string|nil
---@field state string|nil
---@field name string|nil the entity's friendly name
---@field attributes table|nil
---@field last_changed string|nil

homeassistant = {}

--- Calls a Home Assistant service like "light.turn_on" (never locks, alarms, garage doors,
--- cameras or Home Assistant itself). Needs "homeassistant".
---@param service string
---@param data table|DeviceCallback|nil
---@param callback DeviceCallback|nil
---@return integer request_id
function homeassistant.call(service, data, callback) end

--- Needs "homeassistant".
---@param entity string
---@param callback fun(state: HaState|nil, err: string|nil)
---@return integer request_id
function homeassistant.state(entity, callback) end

--- Every entity's state, or those of one domain. Needs "homeassistant".
---@param domain string|fun(states: HaState[]|nil, err: string|nil)|nil
---@param callback fun(states: HaState[]|nil, err: string|nil)|nil
---@return integer request_id
function homeassistant.states(domain, callback) end

---@class MidiMessage
---@field type "note_on"|"note_off"|"aftertouch"|"cc"|"program"|"channel_pressure"|"pitch"
---@field channel integer 1 to 16
---@field device string the input port it came from
---@field bytes integer[] its first bytes, at most 3
---@field note integer|nil note_on, note_off, aftertouch
---@field velocity integer|nil note_on, note_off (a note_on of velocity 0 comes as note_off)
---@field pressure integer|nil aftertouch, channel_pressure
---@field controller integer|nil cc
---@field value integer|nil cc (0 to 127); pitch (-8192 to 8191)
---@field program integer|nil program

---@class MidiSend
---@field type "note_on"|"note_off"|"cc"|"program"
---@field channel integer|nil 1 to 16 (1)
---@field note integer|nil note_on (60), note_off (60)
---@field velocity integer|nil note_on (127), note_off (0)
---@field controller integer|nil cc (0)
---@field value integer|nil cc (0)
---@field program integer|nil program (0)

---@class MidiDevices
---@field inputs string[]
---@field outputs string[]
---@field listening boolean

midi = {}

--- The MIDI ports of this PC, nil before the devices are ready. Needs "midi".
---@return MidiDevices|nil
function midi.devices() end

--- Calls `handler` for every MIDI message ("midi.message"). Needs "midi".
---@param handler fun(msg: MidiMessage)
---@return integer id
function midi.on(handler) end

--- Removes a handler `midi.on` gave; listening ends with the last one. Needs "midi".
---@param id integer
---@return boolean removed
function midi.off(id) end

--- Sends a message to the output whose name is `device` (any case), else the first whose
--- name contains it: raw bytes like {0x90, 60, 127} (a status byte 128 to 239, then up to two
--- data bytes 0 to 127), or a message like {type = "note_on", note = 60}. At most 200 a second.
--- Needs "midi".
---@param device string
---@param message integer[]|MidiSend
---@param callback DeviceCallback|nil
---@return integer request_id
function midi.send(device, message, callback) end

---------------------------------------------------------------------------------------------
-- The microphone
---------------------------------------------------------------------------------------------

---@class ListenOptions
---@field confidence "low"|"medium"|"high"|nil the least sure a hearing may be to reach the handler (default "medium")

---@class Heard
---@field phrase string the listed phrase that was heard, normalized (lower case, no punctuation)
---@field confidence "low"|"medium"|"high"

---@class CaptionText
---@field text string
---@field final boolean false while the sentence is still being said, true when it is done

speech = {}

--- Listens for the phrases you give (1 to 50, each a few words of up to 60 characters) and
--- calls `handler` when one is said. Phrases are normalized: letter case, punctuation and extra
--- spaces don't matter. A new call replaces the earlier listener. Tessoray shows that the
--- plugin is listening. Needs "microphone".
---@param phrases string[]
---@param handler fun(heard: Heard)
---@param options ListenOptions|nil
---@return integer id
function speech.listen(phrases, handler, options) end

--- Stops listening. Needs "microphone".
function speech.stop() end

captions = {}

--- Turns what you say into text ("captions.text"). Needs "microphone".
---@param handler fun(caption: CaptionText)
---@return integer id
function captions.on(handler) end

--- Removes a handler `captions.on` gave; captions stop when the plugin has none left.
--- Needs "microphone".
---@param id integer
---@return boolean removed false when `id` is no caption handler of this plugin
function captions.off(id) end

---------------------------------------------------------------------------------------------
-- Tips, connected services and Discord
---------------------------------------------------------------------------------------------

---@class TipAmount
---@field value number
---@field currency string three letters, like "USD"

---@class Tip
---@field source string "kofi", "streamlabs" or "streamelements"
---@field id string the service's id of the tip
---@field name string who gave ("Someone" when the service didn't say)
---@field amount TipAmount|nil nil when the service gave no usable amount
---@field message string empty when none
---@field ts integer when it arrived, milliseconds since 1970

donations = {}

--- "donations.tip": a tip through Ko-fi, Streamlabs or StreamElements. Needs "donations".
---@param event EventName|string
---@param handler fun(tip: Tip)
---@return integer id
function donations.on(event, handler) end

--- Needs "donations".
---@param id integer
---@return boolean removed
function donations.off(id) end

--- The latest tips. Needs "donations".
---@param n integer|nil
---@return Tip[]
function donations.recent(n) end

---@alias OauthProvider "spotify"|"google"

---@class OauthConnectOptions
---@field scopes string[]|nil

---@class OauthRequest
---@field url string https, to the provider's own address
---@field method "GET"|"POST"|"PUT"|"PATCH"|"DELETE"|nil
---@field json any
---@field body string|nil

---@class OauthAnswer
---@field ok boolean the status is 200-299
---@field status integer
---@field body string
---@field json any nil when the body isn't JSON

---@class OauthConnected
---@field provider OauthProvider
---@field account string

---@class OauthStatus
---@field connected boolean
---@field account string|nil only once you let this plugin use the service
---@field scopes string[]

oauth = {}

--- Asks to use a service you connected in Tessoray; you say yes once per service.
--- Needs "oauth".
---@param provider OauthProvider
---@param options OauthConnectOptions|fun(connected: OauthConnected|nil, err: string|nil)|nil
---@param callback fun(connected: OauthConnected|nil, err: string|nil)|nil
---@return integer request_id
function oauth.connect(provider, options, callback) end

--- Needs "oauth".
---@param provider OauthProvider
---@param callback fun(status: OauthStatus|nil, err: string|nil)
---@return integer request_id
function oauth.status(provider, callback) end

--- A request to the service, signed in as you (call oauth.connect first). Needs "oauth".
---@param provider OauthProvider
---@param request OauthRequest
---@param callback fun(answer: OauthAnswer|nil, err: string|nil)
---@return integer request_id
function oauth.request(provider, request, callback) end

---@class DiscordMessage
---@field content string|nil up to 2000 characters
---@field embed table|nil

---@class DiscordChannel
---@field id string
---@field name string

---@class DiscordGuild
---@field id string
---@field name string

---@class DiscordChannels
---@field guild DiscordGuild
---@field channels DiscordChannel[]

---@class DiscordSent
---@field id string the message's id

discord = {}

--- Posts to a channel of your Discord server (at most 10 a minute). Needs "discord".
---@param channel string
---@param message string|DiscordMessage
---@param callback fun(sent: DiscordSent|nil, err: string|nil)|nil
---@return integer request_id
function discord.send(channel, message, callback) end

--- Needs "discord".
---@param callback fun(server: DiscordChannels|nil, err: string|nil)
---@return integer request_id
function discord.channels(callback) end

---------------------------------------------------------------------------------------------
-- Channel points and viewers
---------------------------------------------------------------------------------------------

---@class PointsAccount
---@field name string
---@field points integer
---@field earned integer every point given, in all
---@field spent integer every point taken, in all

---@class PointsRank
---@field id string the viewer's key
---@field name string
---@field points integer
---@field rank integer from 1

---@class PointsChange
---@field user string the viewer's key
---@field name string
---@field points integer the new balance
---@field delta integer the change asked for
---@field reason string

points = {}

--- "points.change". Needs "points".
---@param event EventName|string
---@param handler fun(change: PointsChange)
---@return integer id
function points.on(event, handler) end

--- Needs "points".
---@param id integer
---@return boolean removed
function points.off(id) end

--- What your points are called. Needs "points".
---@return string
function points.name() end

--- A viewer's balance. A viewer is a chat message, its author, a channel id or a name. Needs "points".
---@param who ChatMessage|ChatAuthor|string
---@return integer
function points.get(who) end

--- A viewer's account, or nil. Needs "points".
---@param who ChatMessage|ChatAuthor|string
---@return PointsAccount|nil
function points.account(who) end

--- Gives points (at most 1,000,000,000 in a wallet); returns the new balance. Needs "points".
---@param who ChatMessage|ChatAuthor|string
---@param n integer
---@param reason string|nil default: the plugin's name
---@return integer
function points.add(who, n, reason) end

--- Takes points when the viewer has enough: true and the new balance, or false and the
--- reason. Needs "points".
---@param who ChatMessage|ChatAuthor|string
---@param n integer
---@param reason string|nil
---@return boolean ok
---@return integer|string balance_or_reason
function points.take(who, n, reason) end

--- Sets a balance (0 to 1,000,000,000); returns it. Needs "points".
---@param who ChatMessage|ChatAuthor|string
---@param n integer
---@param reason string|nil default: the plugin's name
---@return integer
function points.set(who, n, reason) end

--- Moves points from one viewer to another: false when the giver has too few; what the
--- receiver can't take goes back to the giver. Needs "points".
---@param from ChatMessage|ChatAuthor|string
---@param to ChatMessage|ChatAuthor|string
---@param n integer
---@return boolean ok
function points.transfer(from, to, n) end

--- The richest viewers. Needs "points".
---@param n integer|nil 1 to 100, default 10
---@return PointsRank[]
function points.top(n) end

---@class RedeemSpec
---@field name string 1 to 30 letters, digits, "_" or "-"
---@field cost integer
---@field cooldown number|nil seconds, default 0
---@field per_user number|nil seconds before the same viewer may redeem it again, default 0
---@field description string|nil
---@field on_redeem fun(ctx: CommandContext)

---@class RedeemInfo
---@field name string
---@field cost integer
---@field cooldown number
---@field per_user integer
---@field description string|nil
---@field used integer

redeems = {}

--- Adds a reward viewers buy with "!redeem <name>". Needs "points".
---@param spec RedeemSpec
---@return string name
function redeems.add(spec) end

---@param name string
---@return boolean existed
function redeems.remove(name) end

--- Cheapest first.
---@return RedeemInfo[]
function redeems.list() end

---@class PredictionSpec
---@field question string|nil default "Who wins?"
---@field outcomes string[]|nil 2 to 6, default {"Yes", "No"}
---@field seconds number|nil how long bets are open
---@field min integer|nil smallest bet, default 1
---@field max integer|nil largest bet
---@field dashboard boolean|nil

---@class PredictionOutcome
---@field label string
---@field points integer bet on it so far
---@field people integer

---@class PredictionStatus
---@field question string
---@field status string open, locked, resolved or cancelled
---@field total integer the pot
---@field winner integer|nil
---@field outcomes PredictionOutcome[]

---@class Prediction
---@field bet fun(self: Prediction, user: Viewerish, outcome: integer, amount: integer): integer|nil, string|nil the viewer's whole bet, or nil and why
---@field lock fun(self: Prediction) no more bets
---@field resolve fun(self: Prediction, outcome: integer) pays the winners
---@field cancel fun(self: Prediction) gives every bet back
---@field status fun(self: Prediction): PredictionStatus
---@field on_change fun(self: Prediction, fn: fun(status: PredictionStatus))

predictions = {}

--- Opens a prediction viewers bet points on (one at a time). Needs "points".
---@param spec PredictionSpec|nil
---@return Prediction
function predictions.start(spec) end

--- The current or last prediction, or nil.
---@return Prediction|nil
function predictions.current() end

---@class Viewer
---@field id string the channel id
---@field name string
---@field avatar string|nil
---@field first_seen integer milliseconds since 1970
---@field last_seen integer
---@field messages integer
---@field streams integer
---@field super_chats integer
---@field member boolean
---@field moderator boolean

viewers = {}

--- A regular viewer's record, or nil. Needs "viewers".
---@param who ChatMessage|ChatAuthor|string
---@return Viewer|nil
function viewers.get(who) end

--- The most active viewers. Needs "viewers".
---@param n integer|nil 1 to 200, default 10
---@param by string|nil "messages" (default), "streams", "super_chats", "last_seen" or "first_seen" (oldest first)
---@return Viewer[]
function viewers.top(n, by) end

--- How many viewers have chatted. Needs "viewers".
---@return integer
function viewers.count() end

---------------------------------------------------------------------------------------------
-- Your PC
---------------------------------------------------------------------------------------------

---@class PcSpecs
---@field os string
---@field cpu {name: string, cores: integer, threads: integer, mhz: integer}
---@field ram_mb integer
---@field gpus {name: string, vram_mb: integer}[]
---@field displays {width: integer, height: integer, scale: number}[]

---@class PcUsage
---@field cpu_percent number
---@field ram_used_mb integer
---@field ram_total_mb integer
---@field gpu_percent number|nil
---@field disk_free_mb integer
---@field net_up_kbps number
---@field net_down_kbps number
---@field uptime_sec integer

---@class AppUsage
---@field memory_mb number
---@field cpu_percent number
---@field gpu_percent number|nil

---@class Battery
---@field has_battery boolean
---@field percent number|nil
---@field plugged_in boolean|nil

---@class Temps
---@field cpu number|nil degrees Celsius
---@field gpu number|nil

---@class WatchSpec
---@field cpu number|nil percent that counts as busy
---@field ram number|nil
---@field gpu number|nil
---@field seconds number|nil how often to look, default 5

---@class Game
---@field name string
---@field exe string

---@class Song
---@field title string
---@field artist string|nil
---@field album string|nil
---@field app string|nil
---@field playing boolean

system = {}

--- Needs "system".
---@return PcSpecs
function system.specs() end

--- Needs "system".
---@return PcUsage
function system.usage() end

--- Tessoray's own use of the PC. Needs "system".
---@return AppUsage
function system.app() end

--- Needs "system".
---@return Battery
function system.battery() end

--- Needs "system".
---@return Temps
function system.temps() end

--- Keeps the PC and its screen awake (true) until released or the plugin stops.
--- Needs "system".
---@param on boolean
function system.keep_awake(on) end

--- Measures the time to "youtube", "twitch", "cloudflare" or "google": three connections in
--- a row, each allowed 3 s. Needs "system".
---@param target "youtube"|"twitch"|"cloudflare"|"google"
---@param callback fun(result: {target: string, best_ms: number, average_ms: number}|nil, err: string|nil)
---@return integer request_id
function system.ping(target, callback) end

--- Watches the PC's load and fires "system.busy" and "system.calm". Needs "system".
---@param spec WatchSpec
function system.watch(spec) end

--- Stops the watch.
function system.unwatch() end

--- "system.busy" or "system.calm" (start a watch with system.watch). Needs "system".
---@param event EventName|string
---@param handler fun(e: table)
---@return integer id
function system.on(event, handler) end

activity = {}

--- Milliseconds since the last key press or mouse move, or nil. Needs "activity".
---@return integer|nil
function activity.idle_ms() end

--- The game being played, or nil. Needs "activity".
---@return Game|nil
function activity.game() end

--- After how many seconds without input you count as away (default 120, at least 10).
---@param seconds number
function activity.away_after(seconds) end

--- "activity.away", "activity.back" or "activity.game". Needs "activity".
---@param event EventName|string
---@param handler fun(e: table)
---@return integer id
function activity.on(event, handler) end

media = {}

--- What the PC plays now, or nil. Needs "media".
---@return Song|nil
function media.now_playing() end

--- "media.song": the song changed (nil when nothing plays). Needs "media".
---@param event EventName|string
---@param handler fun(song: Song|nil)
---@return integer id
function media.on(event, handler) end

---------------------------------------------------------------------------------------------
-- Internet
---------------------------------------------------------------------------------------------

---@class HttpResponse
---@field status integer 0 when no answer came
---@field ok boolean true for a 2xx status
---@field headers table<string, string> lower-case names
---@field body string
---@field json any the body decoded, present when it is JSON
---@field error string|nil why the request failed

---@class HttpOptions
---@field headers table<string, string>|nil
---@field timeout number|nil seconds, default 10

---@class HttpRequest: HttpOptions
---@field url string https, to a public address
---@field method "GET"|"POST"|"PUT"|"PATCH"|"DELETE"|nil default "GET"
---@field json any sent as JSON
---@field body string|nil sent as it is

http = {}

--- Sends a request; the callback gets the answer. Needs "network".
---@param request HttpRequest
---@param cb fun(answer: HttpResponse)|nil
---@return integer request_id
function http.request(request, cb) end

--- A GET request; the options may be left out. Needs "network".
---@param url string
---@param opts HttpOptions|fun(answer: HttpResponse)|nil
---@param cb fun(answer: HttpResponse)|nil
---@return integer request_id
function http.get(url, opts, cb) end

--- A POST request; a table body is sent as JSON. Needs "network".
---@param url string
---@param body string|table
---@param opts HttpOptions|fun(answer: HttpResponse)|nil
---@param cb fun(answer: HttpResponse)|nil
---@return integer request_id
function http.post(url, body, opts, cb) end

---------------------------------------------------------------------------------------------
-- Small utilities (the util table)
---------------------------------------------------------------------------------------------

util = {}
--- The text without white space at both ends.
---@param s any
---@return string
function util.trim(s) end
---@param s string
---@param prefix string
---@return boolean
function util.starts_with(s, prefix) end
---@param s string
---@param suffix string
---@return boolean
function util.ends_with(s, suffix) end
--- The pieces between each plain (not pattern) `sep`, default ","; empty pieces stay.
---@param s string
---@param sep string|nil
---@return string[]
function util.split(s, sep) end
---@param list any[]
---@param value any
---@return boolean
function util.contains(list, value) end
---@param list any[]
---@param value any
---@return integer|nil
function util.index_of(list, value) end
--- Removes the first element equal to `value`.
---@param list any[]
---@param value any
---@return boolean removed
function util.remove_value(list, value) end
--- Shuffles the list in place and returns it.
---@generic T
---@param list T[]
---@return T[]
function util.shuffle(list) end
--- A random element, or nil for an empty list.
---@generic T
---@param list T[]
---@return T|nil
function util.pick(list) end
--- The table's keys, sorted by their text.
---@param t table
---@return any[]
function util.keys(t) end
--- The local time of day of `ms` (default now) as "HH:MM:SS".
---@param ms integer|nil
---@return string
function util.clock(ms) end
--- How long ago, like "5s ago", "3m ago" or "2h ago".
---@param ms integer
---@return string
function util.ago(ms) end
--- A readable text of any value, tables included.
---@param value any
---@return string
function util.inspect(value) end
