// The first-run tour of the sidebar, on Home among its tips: a few steps, skippable, and never shown again once finished
// or skipped ("tyx.tour.v1" keeps the finished tours).
import { useState } from "react";
import { readStored, writeStored } from "../chat-actions/stored";
import { pageStorage } from "../storage/keys";

export const TOUR_KEY = "tyx.tour.v1";
export const SIDEBAR_TOUR = "sidebar";

export const STEPS: ReadonlyArray<{ title: string; text: string }> = [
  { title: "Welcome to Tessoray", text: "A quick look around the sidebar. It takes half a minute; skip it whenever you like." },
  { title: "Home and Dashboard", text: "Home follows your channel and streams; the Dashboard has your live numbers and chat." },
  { title: "Create", text: "Marketplace and Widgets put goals, chat boxes and alerts on your stream through OBS." },
  { title: "Automate", text: "Chat Actions answer chat, Autopilot switches scenes and celebrates milestones, and Sounds, Plugins, Points and Devices do the rest." },
  { title: "OBS, Beta Lab and Settings", text: "Connect OBS, try trial features in Beta Lab, and find your account and data in Settings." },
];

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
  if (!open) return null;
  const done = () => {
    finishTour(SIDEBAR_TOUR);
    setOpen(false);
  };
  const s = STEPS[step];
  const last = step === STEPS.length - 1;
  return (
    <div className="tour card" role="region" aria-label="Tour" aria-live="polite">
      <p className="muted small">{step + 1} of {STEPS.length}</p>
      <h2>{s.title}</h2>
      <p>{s.text}</p>
      <div className="actions">
        {step > 0 ? <button onClick={() => setStep(step - 1)}>Back</button> : null}
        {last ? <button className="primary" onClick={done}>Done</button> : <button className="primary" onClick={() => setStep(step + 1)}>Next</button>}
        {!last ? <button onClick={done}>Skip the tour</button> : null}
      </div>
    </div>
  );
}
