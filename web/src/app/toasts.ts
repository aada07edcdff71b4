import { create } from "zustand";

export interface ToastAction {
  label: string;
  /** Runs when pressed; the toast closes first. */
  run: () => void;
}

export interface Toast {
  id: number;
  text: string;
  kind: "info" | "error" | "success" | "warning";
  /** How long it shows, in milliseconds (paused while the pointer is on it); Infinity until closed. */
  ms: number;
  title?: string;
  actions?: ToastAction[];
  /** Who the toast belongs to: a new toast with the same key takes the old one's place. */
  key?: string;
}

interface ToastStore {
  toasts: Toast[];
}

export const useToasts = create<ToastStore>(() => ({ toasts: [] }));
let nextId = 1;

/** Shows a short message; at most four at once, the oldest going first. */
export function toast(text: string, kind: Toast["kind"] = "info", ms = 5000): void {
  showToast({ text, kind, ms });
}

/** A toast with a title, actions or an owner's key; answers its id. */
export function showToast(t: Omit<Toast, "id">): number {
  const id = nextId++;
  useToasts.setState((s) => {
    const rest = t.key === undefined ? s.toasts : s.toasts.filter((o) => o.key !== t.key);
    return { toasts: [...rest.slice(-3), { ...t, id }] };
  });
  return id;
}

export function dismissToast(id: number): void {
  useToasts.setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}
