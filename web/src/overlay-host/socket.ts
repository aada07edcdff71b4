// The host page's connection to the overlay server: "/ws" on its own host, reopened after every
// close with a growing delay so a stopped app is not hammered, and quickly once it is back.

export const RECONNECT_DELAYS = [500, 1000, 2000, 4000, 8000] as const;

/** The delay before try number `attempt` (0 for the first close after an open). */
export function reconnectDelay(attempt: number): number {
  return RECONNECT_DELAYS[Math.min(attempt, RECONNECT_DELAYS.length - 1)];
}

export function socketUrl(loc: { protocol: string; host: string }, token: string): string {
  return (loc.protocol === "https:" ? "wss" : "ws") + "://" + loc.host + "/ws?t=" + encodeURIComponent(token);
}

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  close(): void;
}

export interface Connection {
  stop(): void;
}

/** Keeps a socket open to `url`, handing every text message to `onText`. */
export function keepConnected(
  url: string,
  onText: (text: string) => void,
  open: (url: string) => SocketLike = (u) => new WebSocket(u) as unknown as SocketLike,
  onStatus: (status: "connecting" | "open" | "waiting", delay?: number) => void = () => {},
): Connection {
  let attempt = 0;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let sock: SocketLike | null = null;

  const connect = () => {
    timer = null;
    if (stopped) return;
    onStatus("connecting");
    let closed = false;
    let s: SocketLike;
    try {
      s = open(url);
    } catch {
      schedule();
      return;
    }
    sock = s;
    s.onopen = () => {
      attempt = 0;
      onStatus("open");
    };
    s.onmessage = (ev) => {
      if (typeof ev.data === "string") onText(ev.data);
    };
    // An error is followed by a close in browsers, but a close is handled once either way.
    const lost = () => {
      if (closed) return;
      closed = true;
      if (sock === s) sock = null;
      schedule();
    };
    s.onclose = lost;
    s.onerror = () => {
      try {
        s.close();
      } catch {
        /* already closing */
      }
      lost();
    };
  };
  const schedule = () => {
    if (stopped) return;
    const delay = reconnectDelay(attempt);
    attempt++;
    onStatus("waiting", delay);
    timer = setTimeout(connect, delay);
  };
  connect();
  return {
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      sock?.close();
    },
  };
}
