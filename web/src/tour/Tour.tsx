// The first-run tour of the sidebar, on Home among its tips: a few steps, skippable, and never shown again once finished
// or skipped ("tyx.tour.v1" keeps the finished tours).
import { useEffect, useRef, useState } from "react";
import { create } from "zustand";
import { readStored, writeStored } from "../chat-actions/stored";
import { pageStorage } from "../storage/keys";
import { TourSpotlight } from "./Spotlight";

export const TOUR_KEY = "tyx.tour.v1";
export const SIDEBAR_TOUR = "sidebar";

/** Each step with the sidebar entries (by route) it talks about, which the tour rings; a step that names none is about the whole sidebar. */
export const STEPS: ReadonlyArray<{ title: string; text: string; routes: readonly string[] }> = [
  { title: "Welcome to Tessoray", text: "A quick look around the sidebar. It takes half a minute; skip it whenever you like.", routes: [] },
  { title: "Home and Dashboard", text: "Home follows your channel and streams; the Dashboard has your live numbers and chat.", routes: ["/", "/dashboard/"] },
  { title: "Create", text: "Marketplace and Widgets put goals, chat boxes and alerts on your stream through OBS.", routes: ["/overlays/", "/widgets/"] },
  { title: "Automate", text: "Chat Actions answer chat, Autopilot switches scenes and celebrates milestones, and Sounds, Plugins, Points and Devices do the rest.",
    routes: ["/chat-actions/", "/autopilot/", "/sounds/", "/plugins/", "/points/", "/devices/"] },
  { title: "OBS, Beta Lab and Settings", text: "Connect OBS, try trial features in Beta Lab, and find your account and data in Settings.",
    routes: ["/scenes/", "/obs/", "/beta/", "/integrations/", "/settings/"] },
];

/** The sidebar entries the tour's current step points at (none while no tour shows). */
export const useTourHighlight = create<{ routes: readonly string[] }>(() => ({ routes: [] }));

const check = (s: unknown): string[] | null => {
  const f = (s as { finished?: unknown } | null)?.finished;
  return Array.isArray(f) && f.every((x) => typeof x === "string") ? f : null;
};

export function finishedTours(storage: Storage | null = pageStorage()): string[] {
  return readStored(storage, TOUR_KEY, check, () => [] as string[]).value;
}

export function finishTour(id: string, storage: Storage | null = pageStorage()): void {
  const finished = finishedTours(storage);
  if (!finished.includes(id)) writeStored(storage, TOUR_KEY, { finished: [...finished, id] });
}

export function SidebarTour() {
  const [open, setOpen] = useState(() => !finishedTours().includes(SIDEBAR_TOUR));
  const [step, setStep] = useState(0);
  const card = useRef<HTMLDivElement>(null);
  const done = () => {
    finishTour(SIDEBAR_TOUR);
    setOpen(false);
  };
  const s = STEPS[step];
  const last = step === STEPS.length - 1;
  useEffect(() => {
    useTourHighlight.setState({ routes: open ? STEPS[step].routes : [] });
    return () => useTourHighlight.setState({ routes: [] });
  }, [open, step]);
  if (!open) return null;
  return (
    <div className="tour card" role="region" aria-label="Tour" aria-live="polite" ref={card}>
      <TourSpotlight routes={s.routes} card={card} />
      <p className="muted small">{step + 1} of {STEPS.length}</p>
      <h2>{s.title}</h2>
      <p className="tour-text">{s.text}</p>
      {/* Back and Next keep their places on every step (Back is there, unused, on the first), so a
          second click on the same spot never goes back. */}
      <div className="tour-actions">
        <button className="link" onClick={done} style={last ? { visibility: "hidden" } : undefined} tabIndex={last ? -1 : undefined}>
          Skip the tour
        </button>
        <div className="actions" role="group" aria-label="Steps">
          <button disabled={step === 0} onClick={() => setStep(step - 1)}>Back</button>
          {last ? <button className="primary tour-next" onClick={done}>Done</button> : <button className="primary tour-next" onClick={() => setStep(step + 1)}>Next</button>}
        </div>
      </div>
    </div>
  );
}
