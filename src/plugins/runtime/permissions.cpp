/*
 * Holds one fixed table that pairs each permission id with the wording a person reads about it and
 * a flag marking the sensitive ones, and offers two ways to reach it. One function hands out the
 * whole table in the order written here, the other walks it from the top to turn an id into its
 * row. Both give access to the same static rows rather than copies, so pointers and references
 * taken from them stay valid for the whole run. Nothing is written after compile time, so calls
 * from several threads need no lock.
 */
#include "plugins/runtime/permissions.hpp"

namespace tessoray::plugins::manager {

namespace {
// The row count must equal kPermissionCount in the header, so adding or removing a permission
// changes both. One row too many does not compile, but one too few does: the array fills the gap
// with a blank row, and find_permission would then return that row for an empty id instead of
// nullptr. Columns are positional (id, title, description, sensitive), and the first three share
// one type, so swapping two of them also compiles. Ids must stay unique, since a second row with
// the same id could never be found.
constexpr std::array<PermissionInfo, kPermissionCount> kCatalog{{
    {"chat.read", "Read chat", "See the chat messages, Super Chats and members of the streams you watch.", false},
    {"chat.middleware", "Filter chat", "Look at every chat message before it is shown, and block or change it.", false},
    {"stream.read", "Read stream stats", "See the viewers, likes and state of the streams you watch.", false},
    {"ui.notify", "Show notifications", "Pop up notifications inside Tessoray.", false},
    {"ui.modal", "Show dialogs", "Open dialog boxes over the app (messages, questions, forms).", false},
    {"ui.window", "Open windows", "Open its own windows.", false},
    {"ui.dashboard", "Add to the Dashboard", "Add its own sections to the Dashboard and a settings panel to its card.", false},
    {"storage", "Keep its own data", "Save settings and data on this computer (only its own, up to 1 MB).", false},
    {"sounds", "Play sounds", "Play sounds from your Sound Library.", false},
    {"alerts", "Show alerts", "Trigger your alerts, as if the event had happened on your stream.", false},
    {"bus", "Talk to other plugins", "Send and receive messages with your other plugins.", false},
    {"network", "Use the internet", "Send and receive data over https (webhooks, APIs). It can send anything it can see, such as chat, to the sites it calls.", true},
    {"app.open_url", "Open links", "Open web links in your browser.", true},
    {"overlay", "Show values in your overlays", "Put its own values (a timer, a score, a queue) into your overlays, where {{plugin.<its id>.<name>}} shows them.", false},
    {"obs", "Control OBS", "See your OBS scenes and audio, switch scenes, mute audio and show or hide sources: what your viewers see can change.", true},
    {"ai", "Use AI with your credits", "Ask Tessoray's AI, paid with your AI credits. Each request shows under AI workers, with its price.", true},
    {"history", "Read your past streams", "See the streams recorded on this PC: when, how long, viewers, chat and support.", false},
    {"system", "Read your PC's numbers", "See your PC's processor, memory, graphics card, network, disk, battery and temperature, and keep it from sleeping.", false},
    {"activity", "Know when you're away or gaming", "See how long since you last pressed a key or moved the mouse (not what you typed), and which game you're playing.", true},
    {"media", "See what music is playing", "See the song, artist and app of what is playing on your PC (Spotify, a browser\u2026).", false},
    {"tts", "Speak out loud", "Read text aloud with your PC's voices (your viewers hear it if OBS captures your desktop audio).", false},
    {"clipboard", "Copy to your clipboard", "Put text on your clipboard (it can't read what is already there).", false},
    {"ui.app", "Add to the app", "Add its own page to the sidebar, commands to Ctrl+K, items to a chat message's menu, badges next to viewers' names, and buttons on your phone remote and Stream Deck.", false},
    {"points", "Use your channel points", "See, give and take your viewers' channel points (for games, giveaways and redeems).", false},
    {"viewers", "Know your regular viewers", "See who has chatted across your streams: since when, how often and how many streams.", false},
    {"youtube.chat", "Chat as your channel", "Send messages and run polls in your live chat as your channel. Each one uses part of your channel's daily YouTube allowance.", true},
    {"youtube.moderate", "Moderate your live chat", "Delete messages and time out or ban viewers in your live chat, as your channel.", true},
    {"youtube.manage", "Change your live stream", "Change your live stream's title and description on YouTube.", true},
    {"hotkeys", "Use global hotkeys", "Register keyboard shortcuts that work even while a game has the focus. A key it registers no longer reaches other programs.", false},
    {"lights", "Control your smart lights", "Change the colour and brightness of the lights you added in Devices (Elgato, Philips Hue, Nanoleaf, Govee), flash them or turn them off.", false},
    {"homeassistant", "Use Home Assistant", "Turn on and off what your Home Assistant controls, and read their states. Never locks, alarms, garage doors, cameras or Home Assistant itself.", true},
    {"midi", "Use MIDI controllers", "Read the pads, knobs and faders of MIDI controllers on this PC, and light them up.", false},
    {"microphone", "Listen to your microphone", "Recognise voice commands you choose, or turn what you say into captions, with this PC's speech recognition. Tessoray shows when a plugin is listening.", true},
    {"donations", "See tips from outside YouTube", "See the tips you get through Ko-fi, Streamlabs and StreamElements: who, how much and their message.", false},
    {"oauth", "Use your Spotify or Google", "Ask to use a service you connected in Tessoray (Spotify, Google): you say yes once per service. It never sees your password or keys.", true},
    {"discord", "Post to your Discord", "Send messages to your Discord server's channels through Tessoray's bot.", true},
}};
}  // namespace

// Returns a reference to the table itself; bind it with `const auto&`, because plain `auto` would
// copy all 36 rows. The array's size is part of the return type, so code that includes the header
// is rebuilt when kPermissionCount changes.
const std::array<PermissionInfo, kPermissionCount>& permission_catalog() { return kCatalog; }

// A linear scan that stops at the first match. For "ui.app" it passes 22 rows and returns the
// 23rd, while "ui" or "UI.app" matches none, since neither prefixes nor case folding count. `id`
// is only read during the call, so it may view a temporary string.
const PermissionInfo* find_permission(std::string_view id) {
  // The loop variable has to be a reference: the address of `row` is returned, and with a by-value
  // copy it would point at a local that is gone after the return.
  for (const auto& row : kCatalog)
    if (row.id.size() == id.size() && row.id == id) return &row;
  // Reached for unknown and empty ids alike, so callers must test the pointer before reading the
  // row.
  return nullptr;
}

}  // namespace tessoray::plugins::manager
