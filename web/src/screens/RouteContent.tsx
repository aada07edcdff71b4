import { useEffect } from "react";
import { isNotFoundPath, routeOf } from "../app/routes";
import { navigate, useRouter } from "../app/router";
import { NotYet } from "../ui/components";
import { SettingsPage } from "../settings/SettingsPage";
import { NotFound } from "./NotFound";
import { DashboardPage } from "../live/Dashboard";
import { HomePage } from "../live/Home";
import { ScenesPage } from "../obs/ScenesPage";
import { ToolsPage } from "../obs/ToolsPage";
import { IntegrationsPage } from "../obs/IntegrationsPage";
import { SoundsPage } from "../sounds/SoundsPage";
import { WidgetsPage } from "../widgets/WidgetsPage";

const LATER: Record<string, { title: string; what: string }> = {
  "/overlays/": { title: "Marketplace", what: "Widgets, overlays and themes, and what you own." },
  "/chat-actions/": { title: "Chat Actions", what: "Flows that respond to chat, and the action log." },
  "/autopilot/": { title: "Autopilot", what: "Automatic scenes, milestone celebrations, stream-health warnings and live captions." },
  "/plugins/": { title: "Plugins", what: "Your plugins, their console and the chat simulator." },
  "/points/": { title: "Points", what: "Points wallets, earning rules and regular viewers." },
  "/devices/": { title: "Devices", what: "Lights, Home Assistant, MIDI, speech and plugin hotkeys." },
  "/beta/": { title: "Beta Lab", what: "Trial features you can switch on." },
};

function Alerts() {
  useEffect(() => navigate("/widgets/?w=alert", { replace: true }), []);
  return null;
}

function PluginPage() {
  return (
    <section>
      <h1>Plugin page</h1>
      <div className="placeholder">
        <p>The plugin that made it may be off, or it took the page away.</p>
        <button onClick={() => navigate("/plugins/")}>Go to Plugins</button>
      </div>
    </section>
  );
}

export function RouteContent() {
  const path = useRouter((s) => s.path);
  if (isNotFoundPath(path)) return <NotFound path={path} />;
  const route = routeOf(path);
  if (route === null) return <NotFound path={path} />;
  if (route === "/alerts/") return <Alerts />;
  if (route === "/settings/") return <SettingsPage />;
  if (route === "/") return <HomePage />;
  if (route === "/dashboard/") return <DashboardPage />;
  if (route === "/plugin-page/") return <PluginPage />;
  if (route === "/scenes/") return <ScenesPage />;
  if (route === "/obs/") return <ToolsPage />;
  if (route === "/integrations/") return <IntegrationsPage />;
  if (route === "/sounds/") return <SoundsPage />;
  if (route === "/widgets/") return <WidgetsPage />;
  const later = LATER[route];
  if (later) return <NotYet title={later.title} what={later.what} />;
  return <NotFound path={path} />;
}
