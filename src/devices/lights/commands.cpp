// The pages' light commands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/commands.hpp"
#include "core/lib.hpp"
#include "devices/devices.hpp"
#include "devices/lights/lights.hpp"

namespace tessoray::devices::lights {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {
using Task = asio::awaitable<Result<CommandOutput>>;

// Answers the pages' requests to list, add, rename, remove, test and find lights, working on the
// LightManager this helper hands out and turning its error texts into AppError messages. Removing
// and renaming change the list in memory under list_mu, release the lock, call write_saved and put
// the old state back if that fails. Adding, testing and finding lights wait on the network, so
// they are coroutines, while the others return at once; register_lights enters both sorts in the
// command table.
Result<std::shared_ptr<LightManager>> manager(App& app) {
  auto d = devices_shared(app);
  if (!d || !d->lights) return std::unexpected(AppError::message("Devices aren't ready yet."));
  return d->lights;
}

AppError msg(std::string text) { return AppError::message(std::move(text)); }

Result<CommandOutput> lights_list(CommandContext& c) {
  TRY_ASSIGN(m, manager(c.app()));
  return CommandOutput::record(list(*m));
}

// An id that isn't in the list removes nothing, but the list is still written and the command
// succeeds.
Result<CommandOutput> lights_remove(CommandContext& c) {
  TRY_ASSIGN(id, c.arg<std::string>("id"));
  TRY_ASSIGN(m, manager(c.app()));
  std::vector<std::pair<std::size_t, Light>> removed;
  {
    std::lock_guard l(m->list_mu);
    // The index advances only when nothing was erased, because erasing moves the next light into
    // position i.
    for (std::size_t i = 0; i < m->list.size();) {
      if (m->list[i].id == id) {
        removed.emplace_back(i, m->list[i]);
        m->list.erase(m->list.begin() + std::ptrdiff_t(i));
      } else {
        ++i;
      }
    }
  }
  if (auto w = write_saved(*m); !w) {
    // The light stays (in memory and on disk) with its key, so nothing is half removed.
    std::lock_guard l(m->list_mu);
    for (auto& [at, light] : removed) {
      // The list was unlocked during the write and may have become shorter, so the position is
      // capped to keep the insert in range.
      auto pos = std::min(at, m->list.size());
      m->list.insert(m->list.begin() + std::ptrdiff_t(pos), light);
    }
    return std::unexpected(msg(w.error()));
  }
  if (m->secrets) m->secrets("light:" + id, SecretOp::write(std::nullopt));
  {
    std::lock_guard l(m->online_mu);
    m->online.erase(id);
  }
  return CommandOutput();
}

Result<CommandOutput> lights_rename(CommandContext& c) {
  TRY_ASSIGN(id, c.arg<std::string>("id"));
  TRY_ASSIGN(name, c.arg<std::string>("name"));
  TRY_ASSIGN(m, manager(c.app()));
  // A name that is empty after cutting leaves the old one in place; the list is still written and
  // the current view returned.
  auto new_name = cut_name(name);
  json::value view;
  std::optional<std::string> old_name;
  {
    std::lock_guard l(m->list_mu);
    auto it = std::find_if(m->list.begin(), m->list.end(), [&](const Light& x) { return x.id == id; });
    if (it == m->list.end()) return std::unexpected(msg(kLightGone));
    if (!new_name.empty()) {
      old_name = it->name;
      it->name = new_name;
    }
    // Taken while list_mu is held. Code that needs both locks must take them in this order, or two
    // threads could block each other.
    std::lock_guard o(m->online_mu);
    auto f = m->online.find(id);
    // The view is built under the locks because the iterator can't be relied on once the list is
    // released. A light with no entry in online gets nullopt, which is distinct from false.
    view = light_view(*it, f == m->online.end() ? std::nullopt : std::optional<bool>(f->second));
  }
  if (auto w = write_saved(*m); !w) {
    if (old_name) {
      std::lock_guard l(m->list_mu);
      // Searched again by id, since the list may have changed while it was unlocked for the write.
      for (auto& x : m->list)
        if (x.id == id) {
          x.name = *old_name;
          break;
        }
    }
    return std::unexpected(msg(w.error()));
  }
  return CommandOutput::record(std::move(view));
}

// The shared_ptr m lives in this coroutine's frame, so the manager stays alive while add is
// suspended.
Task lights_add(CommandContext& c) {
  CO_TRY_ASSIGN(kind, c.arg<std::string>("kind"));
  CO_TRY_ASSIGN(address, c.arg<std::string>("address"));
  CO_TRY_ASSIGN(name, c.opt<std::string>("name"));
  CO_TRY_ASSIGN(m, manager(c.app()));
  auto r = co_await add(m, std::move(kind), std::move(address), std::move(name));
  if (!r) co_return std::unexpected(msg(r.error()));
  co_return CommandOutput::record(std::move(*r));
}

// Flashes just the light with this id, in white, and returns the outcome of flash as plain JSON.
Task lights_test(CommandContext& c) {
  CO_TRY_ASSIGN(id, c.arg<std::string>("id"));
  CO_TRY_ASSIGN(m, manager(c.app()));
  std::optional<std::string> target = std::move(id);
  auto r = co_await flash(m, std::move(target), Rgb{255, 255, 255}, 2, 250);
  if (!r) co_return std::unexpected(msg(r.error()));
  co_return CommandOutput(json::value(*r));
}

Task lights_discover(CommandContext& c) {
  using namespace asio::experimental::awaitable_operators;
  CO_TRY_ASSIGN(m, manager(c.app()));
  auto& app = c.app();
  std::chrono::milliseconds span{3000};
  // The DNS-SD browse blocks its thread for the span, so it goes through run_blocking rather than
  // holding up the coroutine's executor.
  auto browse = app.runtime.run_blocking([span] { return discover_lights_mdns(span); });
  auto scan = govee_scan(*m, span);
  // Both searches wait out the same span side by side, so discovery takes about three seconds, not
  // six. The results keep the operand order: the Govee scan is element 0, the browse element 1.
  auto both = co_await (std::move(scan) && std::move(browse));
  auto found = std::move(std::get<0>(both));
  // Scan results stay in front; if both searches report the same kind and address, the stable sort
  // in finish_discovery keeps the scan's entry.
  for (auto& x : std::get<1>(both)) found.push_back(std::move(x));
  auto done = finish_discovery(*m, std::move(found));
  co_return CommandOutput::record(discovered_json(done));
}

void register_lights(CommandTable& t) {
  t.add_now("lights_list", lights_list);
  t.add_now("lights_remove", lights_remove);
  t.add_now("lights_rename", lights_rename);
  t.add_task("lights_add", lights_add);
  t.add_task("lights_test", lights_test);
  t.add_task("lights_discover", lights_discover, true);
}
}  // namespace

TESSORAY_COMMAND_AREA("lights", register_lights);

}  // namespace tessoray::devices::lights
