// The speech manager's place in the app: its listener, the pages' commands.
#include "devices/speech/app.hpp"

#include <boost/json.hpp>

#include "core/commands.hpp"
#include "core/lib.hpp"
#include "core/state.hpp"
#include "devices/devices.hpp"

namespace tessoray::devices {
namespace json = boost::json;

void emit_speech(App& app, const speech::SpeechEvent& e) {
  if (auto* heard = std::get_if<speech::Heard>(&e)) {
    auto d = devices_shared(app);
    if (!d) return;
    json::object payload{{"phrase", heard->phrase}, {"confidence", heard->confidence}};
    for (const auto& id : heard->ids) emit_to_plugins(*d, "speech.heard:" + id, payload);
  } else if (auto* c = std::get_if<speech::Captions>(&e)) {
    json::object payload{{"text", c->text}, {"final", c->final}};
    lib::emit_to_main(app, "captions://text", payload);
    if (auto d = devices_shared(app)) emit_to_plugins(*d, "captions.text", payload);
  } else if (auto* s = std::get_if<speech::Status>(&e)) {
    emit_event(app, "speech://changed", s->record);
  }
}

namespace speech {

std::shared_ptr<SpeechManager> make_app_speech(App& app, RecogniserFactory make, std::shared_ptr<util::Clock> clock,
                                               std::function<std::optional<std::string>()> language) {
  // The app's clock lives as long as the process; sessions hold it without owning it.
  if (!clock) clock = std::shared_ptr<util::Clock>(std::shared_ptr<void>(), &app.clock);
  if (!language) language = pocketsphinx_language;
  auto m = std::make_shared<SpeechManager>(
      [clock, make = std::move(make)](Sink sink, std::optional<std::vector<std::string>> phrases) {
        return start_session(clock, make, std::move(sink), std::move(phrases));
      },
      std::move(language));
  App* a = &app;
  m->set_listener([a](const SpeechEvent& e) { emit_speech(*a, e); });
  return m;
}

namespace {

Result<std::shared_ptr<SpeechManager>> manager_of(App& app) {
  auto d = devices_shared(app);
  if (!d || !d->speech) return std::unexpected(AppError::message("Devices aren't ready yet."));
  return d->speech;
}

Result<CommandOutput> speech_info(CommandContext& c) {
  TRY_ASSIGN(m, manager_of(c.app()));
  return CommandOutput::record(m->status_json());
}

Result<CommandOutput> speech_stop_all(CommandContext& c) {
  TRY_ASSIGN(m, manager_of(c.app()));
  m->stop_all();
  return CommandOutput::record(m->status_json());
}

// A start waits for the recogniser's report (up to 15 s), so it runs off the runtime's workers.
boost::asio::awaitable<Result<CommandOutput>> captions_set(CommandContext& c) {
  CO_TRY_ASSIGN(on, c.arg<bool>("on"));
  CO_TRY_ASSIGN(m, manager_of(c.app()));
  auto job = [m, on]() -> Result<CommandOutput> {
    if (auto r = m->update_listening(kAppOwner, kAppOwnerName, on); !r)
      return std::unexpected(AppError::message(r.error()));
    return CommandOutput::record(m->status_json());
  };
  // A named job handed on by pointer: GCC 12 destroys a lambda temporary inside a co_await twice.
  auto run = [p = &job]() -> Result<CommandOutput> { return (*p)(); };
  auto r = co_await c.app().runtime.run_blocking(std::move(run));
  co_return r;
}

void register_speech(CommandTable& t) {
  t.add_now("speech_info", speech_info);
  t.add_now("speech_stop_all", speech_stop_all);
  t.add_task("captions_set", captions_set);
}

}  // namespace
}  // namespace speech

TESSORAY_COMMAND_AREA("speech", speech::register_speech);

}  // namespace tessoray::devices
