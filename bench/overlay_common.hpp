// A running core with the overlay server on a fresh data folder, for the overlay benches.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "bench_core.hpp"
#include "overlay/services.hpp"
#include "shell/pages.hpp"

namespace tessoray::bench {

struct OverlayCore : BenchCore {
  std::uint16_t port = 0;

  explicit OverlayCore(std::string page_bytes = {})
      : BenchCore("tessoray-bench-", [&](const std::filesystem::path& dir) {
          // Port 0 so the bench never fights a running app for its port.
          std::ofstream(dir / "overlay-server.json") << "{\"port\": 0}";
        }) {
    // The asset is kept as the program keeps its pages: compressed in a page table,
    // decompressed by the lookup.
    if (!page_bytes.empty()) {
      auto table = std::make_shared<shell::PageTable>(
          shell::PageTable::from_files({{"/_next/static/bench.js", page_bytes}}));
      bool set = overlay::set_page_lookup(
          app(), [table](const std::string& key) -> std::optional<std::pair<std::string, std::string>> {
            auto bytes = table->get_page(key);
            if (!bytes) return std::nullopt;
            auto mime = shell::page_mime(key, *bytes);
            return std::pair{std::move(*bytes), std::move(mime)};
          });
      if (!set) throw std::runtime_error("the overlay isn't set up");
    }
    auto f = boost::asio::co_spawn(runtime().io(), overlay::start_server(app()), boost::asio::use_future);
    auto r = f.get();
    if (!r) throw std::runtime_error(r.error().text());
    port = *r;
  }
};

}  // namespace tessoray::bench
