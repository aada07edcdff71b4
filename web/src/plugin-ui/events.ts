import { invoke, quietly } from "../bridge";
import { shell } from "../bridge/shell";

/** Hands a user's action back to the plugin; a failure is dropped (the plugin may be gone). */
export function sendUiEvent(plugin: string, target: string, handler: string, value: unknown): void {
  quietly(invoke("plugin_ui_event", { plugin, target, handler, value: value === undefined ? null : value }));
}

/** Opens a checked link in the user's browser through the shell's opener, never in the web view. */
export function openExternal(url: string): void {
  quietly(shell.openUrl(url));
}
