// The object the shell injects into every page of the app's windows (docs/bridge.md).
export interface BridgeEvent {
  event: string;
  payload: unknown;
}

export interface TessorayBridge {
  readonly label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  invokeRaw(cmd: string, body: Uint8Array, headers?: Record<string, string>): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    tessoray?: TessorayBridge;
  }
}
