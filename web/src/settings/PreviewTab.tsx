// "Preview & device": the OBS preview wherever OBS is shown, and what Tessoray knows of this
// computer: how capable it is for overlays, and since when this copy keeps its data here.
import { useState } from "react";
import { useApp } from "../app/appState";
import { PREVIEW_KEY, readPreviewOn } from "../obs/Preview";
import { TIER_KEY, TIER_NAMES } from "../overlays/tier";
import { DEVICE_KEY, pageStorage, type DeviceMarker } from "../storage/keys";
import { Card, List, ListRow, Switch, formatAge } from "../ui";

export { TIER_KEY };
const TIERS: Record<string, string> = TIER_NAMES;

function readJson(key: string): unknown {
  try {
    return JSON.parse(pageStorage()?.getItem(key) ?? "null");
  } catch {
    return null;
  }
}

/** The measured tier, when the stored value is one. */
export function readTier(v: unknown): { tier: string; checkedAt: number } | null {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return typeof o.tier === "string" && o.tier in TIERS && typeof o.checkedAt === "number" ? { tier: o.tier, checkedAt: o.checkedAt } : null;
}

function readMarker(v: unknown): DeviceMarker | null {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return typeof o.since === "number" ? { since: o.since, restored: typeof o.restored === "number" ? o.restored : 0, reset: o.reset === true || undefined } : null;
}

function PreviewCard() {
  const [on, setOn] = useState(readPreviewOn);
  const change = (v: boolean) => {
    setOn(v);
    try {
      pageStorage()?.setItem(PREVIEW_KEY, v ? "true" : "false");
    } catch {
      // without storage the choice lasts until the window reloads
    }
  };
  return (
    <Card
      title="OBS preview"
      line="A picture of the scene on air wherever Tessoray shows OBS, every 2 seconds while the window is visible."
      name="preview"
      actions={<Switch label="Show the OBS preview" checked={on} onChange={change} />}
    />
  );
}

function DeviceCard() {
  const platform = useApp((s) => s.info?.platform);
  const tier = readTier(readJson(TIER_KEY));
  const marker = readMarker(readJson(DEVICE_KEY));
  const day = (ms: number) => new Date(ms).toLocaleDateString();
  return (
    <Card title="This computer" name="device">
      <List label="This computer">
        <ListRow label="System" value={platform === "linux" ? "Linux" : platform ?? "unknown"} />
        <ListRow
          label="Overlay effects it can run"
          line={`Overlays draw as many effects as it can take.${tier ? ` Measured ${formatAge(Date.now() - tier.checkedAt)}.` : ""}`}
          value={tier ? TIERS[tier.tier] : "Not measured yet"}
          data={{ "data-device": "tier" }}
        />
        <ListRow
          label="Tessoray's data on it"
          line={
            marker
              ? marker.reset
                ? "Everything was cleared on this day."
                : marker.restored
                  ? `${marker.restored} saved values came back from the data folder.`
                  : "Started fresh here."
              : undefined
          }
          value={marker ? `since ${day(marker.since)}` : "unknown"}
          data={{ "data-device": "since" }}
        />
      </List>
    </Card>
  );
}

export function PreviewTab() {
  return (
    <>
      <PreviewCard />
      <DeviceCard />
    </>
  );
}
