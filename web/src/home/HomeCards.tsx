// Home's OBS preview and its tips: what OBS has on air (the same preview as the OBS screen, with
// the same switch, "tyx.preview"), and the next steps a streamer setting up hasn't taken yet.
import { useObs } from "../obs/store";
import { ObsPreview } from "../obs/Preview";
import { useLive } from "../live/store";
import { readRuntime } from "../overlays/runtime";
import { ONBOARDING_KEY } from "../overlays/frame";
import { AppLink, Card, List, ListRow } from "../ui";
import { pageStorage } from "../storage/keys";

export function HomePreview() {
  const state = useObs((s) => s.state);
  if (state?.status === "connected") return <ObsPreview connected scene={state.currentScene} />;
  return (
    <Card className="obs-preview" title="Preview" actions={<AppLink to="/integrations/">Connect OBS</AppLink>}>
      <p className="muted small">OBS isn't connected, so there's no picture of your scene yet.</p>
    </Card>
  );
}

export interface Tip { id: string; text: string; to: string; link: string }

function testAlertSent(): boolean {
  try {
    const v = JSON.parse(pageStorage()?.getItem(ONBOARDING_KEY) ?? "null") as { state?: { testAlertSent?: unknown } } | null;
    return v?.state?.testAlertSent === true;
  } catch {
    return false;
  }
}

/** The steps not taken yet, in the order a new streamer takes them. */
export function openTips(s: { obsConnected: boolean; following: boolean; overlayRunning: boolean; testAlert: boolean }): Tip[] {
  const all: [boolean, Tip][] = [
    [s.obsConnected, { id: "obs", text: "Connect OBS so Tessoray can switch scenes and place overlays for you.", to: "/integrations/", link: "Connections" }],
    [s.following, { id: "follow", text: "Follow your stream to see its chat, numbers and highlights here.", to: "/dashboard/", link: "Dashboard" }],
    [s.overlayRunning, { id: "overlay", text: "Put an overlay or a widget on your stream.", to: "/overlays/", link: "Marketplace" }],
    [s.testAlert, { id: "alert", text: "Send a test alert to see how your alerts look on stream.", to: "/widgets/?w=alert", link: "Alert box" }],
  ];
  return all.filter(([done]) => !done).map(([, t]) => t);
}

export function HomeTips() {
  const obsConnected = useObs((s) => s.state?.status === "connected");
  const following = useLive((s) => s.streams.length > 0);
  const tips = openTips({
    obsConnected, following, testAlert: testAlertSent(),
    overlayRunning: Object.values(readRuntime().overlays).some((o) => o.running),
  });
  if (!tips.length) return null;
  return (
    <Card title="Tips">
      <List label="Tips">
        {tips.map((t) => (
          <ListRow key={t.id} data={{ "data-tip": t.id }} label={t.text} actions={<AppLink to={t.to}>{t.link}</AppLink>} />
        ))}
      </List>
    </Card>
  );
}
