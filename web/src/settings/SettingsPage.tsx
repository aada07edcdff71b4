// "/settings/": the tabs, chosen by the address's fragment; each tab is a file of its own.
import { useEffect, useState, type ComponentType } from "react";
import { AboutTab } from "./AboutTab";
import { AccountTab } from "./AccountTab";
import { AppearanceTab } from "./AppearanceTab";
import { DataTab } from "./DataTab";

function LaterTab() {
  return (
    <div className="placeholder">
      <p className="small">This section isn't available in this version of Tessoray yet.</p>
    </div>
  );
}

export const TABS: ReadonlyArray<{ id: string; label: string; Panel: ComponentType }> = [
  { id: "account", label: "Account", Panel: AccountTab },
  { id: "ai", label: "AI", Panel: LaterTab },
  { id: "appearance", label: "Appearance", Panel: AppearanceTab },
  { id: "currency", label: "Currency", Panel: LaterTab },
  { id: "updates", label: "Updates", Panel: LaterTab },
  { id: "data", label: "On this PC", Panel: DataTab },
  { id: "stats", label: "App stats", Panel: LaterTab },
  { id: "preview", label: "Preview & device", Panel: LaterTab },
  { id: "developer", label: "Developer", Panel: LaterTab },
  { id: "about", label: "About", Panel: AboutTab },
];

function tabFromHash(): string {
  const h = window.location.hash.replace(/^#/, "");
  return TABS.find((t) => t.id === h)?.id ?? "account";
}

export function SettingsPage() {
  const [tab, setTab] = useState(tabFromHash);
  useEffect(() => {
    const on = () => setTab(tabFromHash());
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  const choose = (id: string) => {
    window.history.replaceState(window.history.state, "", `${window.location.pathname}${window.location.search}#${id}`);
    setTab(id);
  };
  const Panel = TABS.find((t) => t.id === tab)!.Panel;
  return (
    <section>
      <h1>Settings</h1>
      <div className="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t.id} role="tab" aria-selected={tab === t.id} onClick={() => choose(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        <Panel />
      </div>
    </section>
  );
}
