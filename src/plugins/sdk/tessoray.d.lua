---@meta
-- Tessoray plugin API: a description for your code editor, not a file to run.
-- It describes every global a Tessoray plugin can use. Tessoray copies it into every
-- plugin's ".tessoray/" folder, so an editor with the Lua language server completes and
-- checks your code. A plugin is a folder with a plugin.json and a main.lua; most of what a
-- plugin can do needs a permission listed in "permissions" in its plugin.json.

---------------------------------------------------------------------------------------------
-- Chat
---------------------------------------------------------------------------------------------

---@class ChatAuthor
---@field id string
---@field name string
---@field avatar string
---@field is_owner boolean
---@field is_mod boolean
---@field is_member boolean
---@field is_verified boolean
---@field member_label string|nil
---@field member_badge string|nil

---@class ChatAmount
---@field value number
---@field currency string

---@alias ChatKind "text"|"super_chat"|"super_sticker"|"member"|"milestone"|"gift"|"gift_redeem"|"jewel"|"poll"|"system"

---@class ChatMessage
---@field id string
---@field stream string the stream's video id ("simulator" for test chat)
---@field stream_title string|nil
---@field kind ChatKind
---@field text string
---@field author ChatAuthor
---@field amount ChatAmount|nil
---@field amount_text string|nil
---@field headline string|nil
---@field count integer|nil
---@field color string|nil
---@field backlog boolean true for the history read when a stream is first opened
---@field simulated boolean

---@class ChatRemoved
---@field stream string
---@field ids string[]
---@field authors string[]

---@alias EventName string

--- The event names a plugin can subscribe to.
---@class EventNames
---@field NewChat EventName "chat": every new chat message
---@field SuperChat EventName "chat.super_chat"
---@field SuperSticker EventName "chat.super_sticker"
---@field Member EventName "chat.member"
---@field Milestone EventName "chat.milestone"
---@field Gift EventName "chat.gift"
---@field Jewel EventName "chat.jewel"
---@field ChatRemoved EventName "chat.removed"
---@field StreamUpdate EventName "stream.update"
---@field StreamAdded EventName "stream.added"
---@field StreamRemoved EventName "stream.removed"
---@field StreamStart EventName "stream.start"
---@field StreamEnd EventName "stream.end"
---@field ObsScene EventName "obs.scene"
---@field ObsStreaming EventName "obs.streaming"
---@field ObsRecording EventName "obs.recording"
---@field ObsConnected EventName "obs.connected"
---@field ObsTalking EventName "obs.talking"
---@field StreamRecorded EventName "history.recorded"
---@field SystemBusy EventName "system.busy"
---@field SystemCalm EventName "system.calm"
---@field Away EventName "activity.away"
---@field Back EventName "activity.back"
---@field GameChange EventName "activity.game"
---@field SongChange EventName "media.song"
---@field Subscriber EventName "events.subscriber.new"
---@field PointsChange EventName "points.change"
---@field GoalChange EventName "goals.change"
---@field Tip EventName "donations.tip"
---@field Midi EventName "midi.message"
---@field Captions EventName "captions.text"
Event = {}

---@class HandlerOptions
---@field backlog boolean|nil also receive the history read when a stream is first opened

chats = {}

--- Calls `handler` for each event of that name. Needs "chat.read". Returns the handler's id.
---@param event EventName
---@param handler fun(msg: ChatMessage)
---@param options HandlerOptions|nil
---@return integer id
function chats.on(event, handler, options) end

--- Removes a handler added with chats.on.
---@param id integer
---@return boolean removed
function chats.off(id) end

---@class MiddlewareVerdict
---@field keep boolean|nil
---@field drop boolean|nil
---@field reason string|nil why it was dropped (shown in the console)
---@field text string|nil the new text of the message

--- Looks at every batch of chat before it is shown (at most 20 per plugin). The function
--- returns one verdict per message, in order. Needs "chat.middleware".
---@param fn fun(messages: ChatMessage[]): MiddlewareVerdict[]
---@return integer id
function chats.use(fn) end

---@param id integer
function chats.unuse(id) end

---@class ChatQuery
---@field since integer|nil milliseconds since 1970
---@field kind ChatKind|nil
---@field members_only boolean|nil
---@field exclude string[]|nil lower-case author names to leave out

--- One random message matching the query (one entry per person), or nil. Needs "chat.read".
---@param query ChatQuery
---@return ChatMessage|nil
function chats.random(query) end

--- The newest messages, oldest first. Needs "chat.read".
---@param limit integer|nil
---@param stream string|nil
---@return ChatMessage[]
function chats.get(limit, stream) end

---------------------------------------------------------------------------------------------
-- Streams
---------------------------------------------------------------------------------------------

---@class StreamState
---@field id string
---@field title string
---@field channel string
---@field live boolean
---@field viewers integer|nil
---@field likes integer|nil

stream = {}

--- Needs "stream.read".
---@param event EventName
---@param handler fun(state: StreamState)
---@return integer id
function stream.on(event, handler) end

---@param id integer
---@return boolean
function stream.off(id) end

---@return StreamState[]
function stream.state() end

---------------------------------------------------------------------------------------------
-- Notifications and dialogs
---------------------------------------------------------------------------------------------

---@alias NotifyLevel "info"|"success"|"warning"|"error"

---@class NotifySpec
---@field title string
---@field message string|nil
---@field level NotifyLevel|nil
---@field duration integer|nil milliseconds

ui = {}

--- Shows a notification inside Tessoray. Needs "ui.notify".
---@param spec NotifySpec
function ui.notify(spec) end

---@class ModalButton
---@field id string
---@field label string
---@field primary boolean|nil
---@field danger boolean|nil

---@class ModalSpec
---@field title string
---@field body string|nil
---@field content UiNode|nil
---@field buttons ModalButton[]|nil
---@field on_result fun(id: string|nil, form: table|nil)|nil

--- Opens a dialog. Needs "ui.modal".
---@param spec ModalSpec
function ui.modal(spec) end

--- A dialog with one OK button.
---@param message string
---@param on_close fun()|nil
function ui.alert(message, on_close) end

--- A yes/no question.
---@param message string
---@param on_answer fun(yes: boolean)
---@param opts table|nil
function ui.confirm(message, on_answer, opts) end

--- A question with a text box.
---@param message string
---@param default string|nil
---@param on_answer fun(text: string|nil)
function ui.prompt(message, default, on_answer) end

---------------------------------------------------------------------------------------------
-- Interface building blocks
---------------------------------------------------------------------------------------------

---@class UiNode
---@field type string
---@field key string|nil

---@param props table|nil
---@return UiNode
function ui.column(props) end
---@param props table|nil
---@return UiNode
function ui.row(props) end
---@param props table|nil
---@return UiNode
function ui.card(props) end
---@param props table|nil
---@return UiNode
function ui.scroll(props) end
---@return UiNode
function ui.divider(props) end
---@return UiNode
function ui.spacer(props) end
---@param props table|nil
---@return UiNode
function ui.badge(props) end
---@param props table|nil
---@return UiNode
function ui.code(props) end
---@param props table|nil
---@return UiNode
function ui.image(props) end
---@param props table|nil
---@return UiNode
function ui.progress(props) end
---@param props table|nil
---@return UiNode
function ui.checkbox(props) end
---@param props table|nil
---@return UiNode
function ui.switch(props) end
---@param props table|nil
---@return UiNode
function ui.select(props) end
---@param props table|nil
---@return UiNode
function ui.slider(props) end
---@param props table|nil
---@return UiNode
function ui.textarea(props) end
---@param props table|nil
---@return UiNode
function ui.table(props) end
---@param props table|nil
---@return UiNode
function ui.list(props) end
---@param props table|nil
---@return UiNode
function ui.chat(props) end
---@param props table|nil
---@return UiNode
function ui.input(props) end
---@param text string|table
---@param props table|nil
---@return UiNode
function ui.text(text, props) end
---@param text string|table
---@param props table|nil
---@return UiNode
function ui.heading(text, props) end
---@param label string|table
---@param on_click fun(form: table|nil)|nil
---@param props table|nil
---@return UiNode
function ui.button(label, on_click, props) end
---@param label string
---@param url string
---@param props table|nil
---@return UiNode
function ui.link(label, url, props) end

---------------------------------------------------------------------------------------------
-- Windows
---------------------------------------------------------------------------------------------

---@class WindowSpec
---@field key string
---@field title string
---@field width number|nil
---@field height number|nil
---@field min_width number|nil
---@field min_height number|nil
---@field resizable boolean|nil
---@field always_on_top boolean|nil

window = {}

--- Opens a window of the plugin's own. Needs "ui.window".
---@param spec WindowSpec
function window.create(spec) end

--- Draws the window's content.
---@param key string
---@param tree UiNode
function window.render(key, tree) end

---@param key string
function window.close(key) end

---------------------------------------------------------------------------------------------
-- The Dashboard
---------------------------------------------------------------------------------------------

---@class SectionSpec
---@field id string
---@field title string
---@field content UiNode

dashboard = {}

--- Adds or redraws a section on the Dashboard. Needs "ui.dashboard".
---@param spec SectionSpec
---@return string id
function dashboard.section(spec) end

---@param id string
function dashboard.remove(id) end

---------------------------------------------------------------------------------------------
-- The plugin itself
---------------------------------------------------------------------------------------------

---@class PluginSelf
---@field id string
---@field name string
---@field version string
---@field dir string the plugin's folder
plugin = {}

--- Runs when the plugin stops (disabled, reloaded, removed, or the app quits).
---@param fn fun()
function plugin.on_unload(fn) end

--- Asks for one of the plugin's "optional_permissions" when a feature needs it.
---@param permission string
---@param why string
---@param on_answer fun(ok: boolean)
function plugin.request(permission, why, on_answer) end

--- Loads another Lua file of the plugin, like require("lib.util") for lib/util.lua.
---@param name string
---@return any
function require(name) end

---------------------------------------------------------------------------------------------
-- Storage, timers, logging, data
---------------------------------------------------------------------------------------------

storage = {}

--- Needs "storage". Values are JSON-like: nil, booleans, numbers, strings and tables.
---@param key string
---@return any
function storage.get(key) end
---@param key string
---@param value any
function storage.set(key, value) end
---@param key string
function storage.delete(key) end
---@return string[]
function storage.keys() end
function storage.clear() end

timer = {}

--- Calls `fn` once after `ms` milliseconds. Returns the timer's id.
---@param ms integer
---@param fn fun()
---@return integer
function timer.after(ms, fn) end

--- Calls `fn` every `ms` milliseconds.
---@param ms integer
---@param fn fun()
---@return integer
function timer.every(ms, fn) end

---@param id integer
---@return boolean
function timer.cancel(id) end

time = {}

--- Milliseconds since 1970.
---@return integer
function time.now() end

log = {}
---@param ... any
function log.debug(...) end
---@param ... any
function log.info(...) end
---@param ... any
function log.warn(...) end
---@param ... any
function log.error(...) end

json = {}
---@param value any
---@return string
function json.encode(value) end
---@param text string
---@return any
function json.decode(text) end

---------------------------------------------------------------------------------------------
-- Talking to the rest of Tessoray
---------------------------------------------------------------------------------------------

bus = {}

--- Needs "bus".
---@param event string "bus:" followed by a topic
---@param handler fun(payload: any)
---@return integer id
function bus.on(event, handler) end
---@param id integer
---@return boolean
function bus.off(id) end

---------------------------------------------------------------------------------------------
-- OBS
---------------------------------------------------------------------------------------------

obs = {}

--- Needs "obs".
---@param event EventName
---@param handler fun(payload: any)
---@return integer id
function obs.on(event, handler) end
---@param id integer
---@return boolean
function obs.off(id) end

---------------------------------------------------------------------------------------------
-- Past streams, events, points, goals and tips
---------------------------------------------------------------------------------------------

history = {}
---@param event EventName
---@param handler fun(payload: any)
---@return integer
function history.on(event, handler) end
---@param id integer
function history.off(id) end

events = {}
---@param event EventName
---@param handler fun(payload: any)
---@return integer
function events.on(event, handler) end
---@param id integer
function events.off(id) end

points = {}
---@param event EventName
---@param handler fun(payload: any)
---@return integer
function points.on(event, handler) end
---@param id integer
function points.off(id) end

goals = {}
---@param event EventName
---@param handler fun(payload: any)
---@return integer
function goals.on(event, handler) end
---@param id integer
function goals.off(id) end

donations = {}
---@param event EventName
---@param handler fun(payload: any)
---@return integer
function donations.on(event, handler) end
---@param id integer
function donations.off(id) end

sounds = {}
--- Plays a sound of your Sound Library by name. Needs "sounds".
---@param name string
function sounds.play(name) end

---------------------------------------------------------------------------------------------
-- Internet
---------------------------------------------------------------------------------------------

---@class HttpAnswer
---@field status integer
---@field ok boolean
---@field headers table<string, string>
---@field body string
---@field error string|nil

---@class HttpOptions
---@field headers table<string, string>|nil
---@field timeout integer|nil milliseconds

http = {}

--- Needs "network"; https only.
---@param url string
---@param opts HttpOptions|nil
---@param cb fun(answer: HttpAnswer)
function http.get(url, opts, cb) end

---@param url string
---@param body string|table
---@param opts HttpOptions|nil
---@param cb fun(answer: HttpAnswer)
function http.post(url, body, opts, cb) end

---------------------------------------------------------------------------------------------
-- Small utilities (the util table)
---------------------------------------------------------------------------------------------

util = {}
---@param s string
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
---@param list any[]
---@param value any
---@return boolean
function util.remove_value(list, value) end
---@param list any[]
---@return any[]
function util.shuffle(list) end
---@param list any[]
---@return any
function util.pick(list) end
---@param t table
---@return string[]
function util.keys(t) end
---@param ms integer|nil
---@return string
function util.clock(ms) end
---@param ms integer
---@return string
function util.ago(ms) end
