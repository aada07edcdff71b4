// "/settings/": the tabs, chosen by the address's fragment; each tab is a file of its own.
import { useEffect, useState, type ComponentType } from "react";
import { AboutTab } from "./AboutTab";
import { AccountTab } from "./AccountTab";
import { AiTab } from "./AiTab";
import { AppearanceTab } from "./AppearanceTab";
import { CurrencyTab } from "./CurrencyTab";
import { DataTab } from "./DataTab";
import { DeveloperTab } from "./DeveloperTab";
import { PreviewTab } from "./PreviewTab";
import { StatsTab } from "./StatsTab";
import { UpdatesTab } from "./UpdatesTab";
import { Tabs } from "../ui";
import { StreamReports } from "../history/Reports";

export const TABS: ReadonlyArray<{ id: string; label: string; Panel: ComponentType }> = [
  { id: "account", label: "Account", Panel: AccountTab },
  { id: "ai", label: "AI", Panel: AiTab },
  { id: "appearance", label: "Appearance", Panel: AppearanceTab },
  { id: "currency", label: "Currency", Panel: CurrencyTab },
  { id: "updates", label: "Updates", Panel: UpdatesTab },
  { id: "data", label: "On this PC", Panel: DataTab },
  { id: "stats", label: "App stats", Panel: StatsTab },
  { id: "reports", label: "Stream reports", Panel: StreamReports },
  { id: "preview", label: "Preview & device", Panel: PreviewTab },
  { id: "developer", label: "Developer", Panel: DeveloperTab },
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
    // The fragment may have changed between the first render and this listening: no event
    // will tell of that change.
    on();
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
      <Tabs label="Settings" tabs={TABS} value={tab} onChange={choose}>
        <Panel />
      </Tabs>
    </section>
  );
}
