// Ko-fi tips: Ko-fi tells the cloud service, and the main window reads the account's tips from
// there, every 20 seconds and as soon as Ko-fi is linked, from where it last stopped for the
// signed-in user. The first read for a user only lists the tips already there.
import { useApp } from "../app/appState";
import { failureText } from "../bridge";
import { apiRequest, withQuery } from "../bridge/api";
import { keepTips, takeTips, useTips, type KofiStatus } from "./store";

export const KOFI_EVERY_MS = 20_000;
export const KOFI_PAGE = 50;
const MAX_PAGES = 5;
const LINK_PATH = "/api/v1/donations/kofi";

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

function signedInUser(): string | null {
  const auth = useApp.getState().auth;
  const id = obj(auth.user).id;
  return auth.status === "signed_in" && typeof id === "string" && id !== "" ? id : null;
}

function setKofi(next: KofiStatus): void {
  const was = useTips.getState().kofi.linked;
  useTips.setState({ kofi: next });
  if (next.linked && !was) void readKofi();
}

const linkedIn = (v: unknown): boolean => obj(v).linked === true;

// Links and unlinks made so far. A status read answered after the streamer linked or unlinked
// tells of the time before: it is dropped, or a late "not linked" would undo a link just made.
let changes = 0;

/** Whether Ko-fi is linked to the account, as the cloud says. */
export async function loadKofi(): Promise<void> {
  const asked = changes;
  try {
    const linked = linkedIn(await apiRequest("GET", LINK_PATH));
    if (asked === changes) setKofi({ loaded: true, linked, error: null });
  } catch (e) {
    if (asked === changes) useTips.setState((s) => ({ kofi: { ...s.kofi, loaded: true, error: failureText(e) } }));
  }
}

/** Links Ko-fi with its verification token; the cloud's sentence when it refuses. */
export async function linkKofi(token: string): Promise<string | null> {
  changes++;
  try {
    setKofi({ loaded: true, linked: linkedIn(await apiRequest("POST", LINK_PATH, { token: token.trim() })), error: null });
    return null;
  } catch (e) {
    return failureText(e);
  }
}

export async function unlinkKofi(): Promise<string | null> {
  changes++;
  try {
    await apiRequest("DELETE", LINK_PATH);
    setKofi({ loaded: true, linked: false, error: null });
    return null;
  } catch (e) {
    return failureText(e);
  }
}

let reading: Promise<void> | null = null;

/** One read of the Ko-fi history; a read asked for while one runs is that one. */
export function readKofi(): Promise<void> {
  reading ??= readPages().finally(() => {
    reading = null;
  });
  return reading;
}

async function readPages(): Promise<void> {
  const user = signedInUser();
  if (!user || !useTips.getState().kofi.linked) return;
  let cursor: string | undefined = useTips.getState().cursors[user];
  const history = cursor === undefined;
  for (let page = 0; page < (history ? 1 : MAX_PAGES); page++) {
    let answer: Record<string, unknown>;
    try {
      answer = obj(await apiRequest("GET", withQuery("/api/v1/donations", { after: cursor })));
    } catch {
      // Offline or refused: the cursor stays, so the next read asks for the same tips again.
      return;
    }
    if (signedInUser() !== user) return;
    const tips = Array.isArray(answer.tips) ? answer.tips : [];
    takeTips(tips.map((t) => ({ ...obj(t), source: "kofi" })), { history });
    cursor = typeof answer.cursor === "string" ? answer.cursor : (cursor ?? "");
    useTips.setState((s) => ({ cursors: { ...s.cursors, [user]: cursor! } }));
    keepTips();
    if (tips.length < KOFI_PAGE) return;
  }
}

/** The main window's part: whether Ko-fi is linked, then the history at its pace. Answers the stop. */
export function startKofi(): () => void {
  void loadKofi();
  const timer = setInterval(() => void readKofi(), KOFI_EVERY_MS);
  return () => clearInterval(timer);
}

/** The sentence under Ko-fi's name. */
export function kofiLine(s: KofiStatus): string {
  if (!s.loaded) return "Checking…";
  if (s.error && !s.linked) return s.error;
  return s.linked ? "Linked: tips arrive within 20 seconds." : "Not linked.";
}
