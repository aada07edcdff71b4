// The order in which a plugin's globals are made. The tables' Lua halves run in this order
// too, as one chunk.
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

extern const Table window_table;
extern const Table log_table, global_functions, json_table, time_table, timer_table, storage_table, plugin_table,
    chats_table, stream_table, bus_table, obs_table, history_table, events_table, points_table, goals_table,
    donations_table, ui_table, dashboard_table, http_table, event_names, util_table;
extern const Table overlay_table, ai_table, alerts_table, sounds_table, app_table;
extern const Table redeems_table, viewers_table;
extern const Table crypto_table, qr_table;
// The host API.
extern const Table system_table, activity_table, media_table;
extern const Table lib_table, assets_table, i18n_table;
// The device API.
extern const Table lights_table, homeassistant_table;
extern const Table hotkeys_table, deck_table, remote_table;
extern const Table midi_table;
extern const Table nav_table, money_table, channel_table, tts_table, clipboard_table;
extern const Table emotes_table, test_table;
extern const Table youtube_table;
// The toolkit's chat, data and time tools.
extern const Table rate_table, commands_table, csv_table, privacy_table, schedule_table;
// The toolkit's stream widgets and points games.
extern const Table counter_table, queue_table, countdown_table, leaderboard_table, predictions_table;
// The toolkit's bus calls, tests, watchers and interface elements.
extern const Table toolkit_calls_table;
// Connected services.
extern const Table oauth_table, discord_table;
extern const Table speech_table, captions_table;

namespace {
const Table* const kTables[] = {
    &window_table,
    &log_table,    &json_table,   &time_table,  &timer_table,     &storage_table, &plugin_table, &chats_table,
    &stream_table, &bus_table,    &obs_table,   &history_table,   &events_table,  &points_table, &goals_table,
    &donations_table, &ui_table, &dashboard_table,  &http_table,  &event_names,     &util_table,
    &overlay_table,  &redeems_table, &viewers_table, &ai_table, &alerts_table, &sounds_table, &app_table,
    &crypto_table, &qr_table, &lib_table, &assets_table, &i18n_table, &nav_table, &money_table, &channel_table,
    &tts_table, &clipboard_table, &emotes_table, &test_table, &youtube_table,
    &global_functions,
    &system_table, &activity_table, &media_table,
    &lights_table, &homeassistant_table,
    &hotkeys_table, &deck_table, &remote_table,
    &midi_table,
    &rate_table, &commands_table, &csv_table, &privacy_table, &schedule_table,
    &counter_table, &queue_table, &countdown_table, &leaderboard_table, &predictions_table,
    &toolkit_calls_table,
    &oauth_table, &discord_table,
    &speech_table, &captions_table,
};
}  // namespace

std::span<const Table* const> tables() { return kTables; }

}  // namespace tessoray::plugins::api
