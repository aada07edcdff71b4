// What the app layer keeps for one application handle: the deep-link service, the hand-overs
// and minimized set of the window events, the web views' operations, the capture hiding and
// the plugin windows being opened and closed.
// It is made on first use rather than by the setup step, because the shells report windows
// and the first start's arguments before the setup step has run.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/deeplink.hpp"
#include "app/settings.hpp"
#include "app/webview.hpp"
#include "app/window_events.hpp"

namespace tessoray::app {

struct Services {
  struct DeepLinks {
    std::mutex mu;
    std::vector<lib::DeepLinkHandler> handlers;
    std::vector<std::string> current;
    // Set by the setup step: from then on a second start's link also reaches the listener,
    // and a second start is handled at all.
    bool listening = false;
    bool second_starts = false;
  } links;

  struct Windows {
    std::mutex mu;
    lib::MinimizedApplier minimized;
    lib::PluginUiSender plugin_ui;
    // The labels of the windows minimized now: the web view is adjusted only when this
    // changes, not at every resize.
    std::set<std::string, std::less<>> minimized_labels;
  } windows;

  struct WebViews {
    std::mutex mu;
    std::shared_ptr<webview::WebViewOps> ops;
  } webviews;

  struct Capture {
    std::mutex mu;
    settings::CaptureProtector protector;
  } capture;

  struct PluginWindows {
    std::mutex mu;
    // Windows a stop has asked to close and nobody has closed yet: whoever takes a label out
    // closes its window (the stop's main-thread step, or a new open under the same label).
    std::set<std::string, std::less<>> stopping;
    // Windows being destroyed for a stop: their destruction is told to no plugin.
    std::set<std::string, std::less<>> silent;
    // The number of each label's current window, so a late reveal leaves a newer one alone.
    std::map<std::string, std::uint64_t, std::less<>> opened;
    std::uint64_t next = 0;
  } plugin_windows;
};

// The handle's record, made at the first call from any thread.
Services& services(App& app);

}  // namespace tessoray::app
