import type { BridgeEvent, TessorayBridge } from "../bridge/types";

type Handler = (args: Record<string, unknown>) => unknown;

/** A bridge like the shell's: commands answered by handlers, events emitted by the test. */
export class FakeBridge implements TessorayBridge {
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  readonly rawCalls: Array<{ cmd: string; body: Uint8Array; headers: Record<string, string> }> = [];
  /** Order of listen/invoke requests, for subscribe-then-snapshot checks. */
  readonly log: string[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(e: BridgeEvent) => void>>();

  constructor(readonly label = "main") {}

  on(cmd: string, h: Handler): this {
    this.handlers.set(cmd, h);
    return this;
  }

  /** Answers `cmd` with a failure value (rejects with it unchanged). */
  fail(cmd: string, failure: unknown): this {
    return this.on(cmd, () => Promise.reject(failure));
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    this.log.push(`invoke:${cmd}`);
    const h = this.handlers.get(cmd);
    if (!h) return Promise.resolve(null);
    try {
      return Promise.resolve(h(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  invokeRaw(cmd: string, body: Uint8Array, headers: Record<string, string> = {}): Promise<unknown> {
    this.rawCalls.push({ cmd, body, headers });
    return Promise.resolve(null);
  }

  listen(event: string, handler: (e: BridgeEvent) => void): Promise<() => void> {
    this.log.push(`listen:${event}`);
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => {
      set!.delete(handler);
    });
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  called(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export function installBridge(b: FakeBridge | undefined): void {
  if (b) window.tessoray = b;
  else delete window.tessoray;
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
