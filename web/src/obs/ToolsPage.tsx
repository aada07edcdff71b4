import { AutoDetect } from "./AutoDetect";
import { QuickSettingsCard } from "./QuickSettingsCard";
import { ScenePacks } from "./ScenePacks";
import "./obs.css";

/** "/obs/": finding OBS, its few settings that matter most, and the scene packs kept in the app's folder. */
export function ToolsPage() {
  return (
    <section>
      <h1>OBS Tools</h1>
      <AutoDetect />
      <QuickSettingsCard />
      <ScenePacks />
    </section>
  );
}
