import { create } from "zustand";

export interface Toast {
  id: number;
  text: string;
  kind: "info" | "error" | "success";
  /** How long it shows, in milliseconds (paused while the pointer is on it). */
  ms: number;
}

interface ToastStore {
  toasts: Toast[];
}

export const useToasts = create<ToastStore>(() => ({ toasts: [] }));
let nextId = 1;

/** Shows a short message; at most four at once, the oldest going first. */
export function toast(text: string, kind: Toast["kind"] = "info", ms = 5000): void {
  const id = nextId++;
  useToasts.setState((s) => ({ toasts: [...s.toasts.slice(-3), { id, text, kind, ms }] }));
}

export function dismissToast(id: number): void {
  useToasts.setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}
