// What the app layer keeps for one application handle: the deep-link service, the hand-overs
// and minimized set of the window events, the web views' operations and the capture hiding.
// It is made on first use rather than by the setup step, because the shells report windows
// and the first start's arguments before the setup step has run.
#pragma once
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
};

// The handle's record, made at the first call from any thread.
Services& services(App& app);

}  // namespace tessoray::app
