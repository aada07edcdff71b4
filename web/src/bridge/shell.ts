import { invoke, windowLabel } from "./index";

// The shell commands the pages use. Each call names the calling window's label so the shell's
// window module acts on the window the page lives in.
export const shell = {
  minimize: () => invoke("plugin:window|minimize", { label: windowLabel() }),
  toggleMaximize: () => invoke("plugin:window|toggle_maximize", { label: windowLabel() }),
  close: () => invoke("plugin:window|close", { label: windowLabel() }),
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized", { label: windowLabel() }),
  setAlwaysOnTop: (value: boolean) =>
    invoke("plugin:window|set_always_on_top", { label: windowLabel(), value }),
  startDragging: () => invoke("plugin:window|start_dragging", { label: windowLabel() }),
  openUrl: (url: string) => invoke("plugin:opener|open_url", { url }),
  restart: () => invoke("plugin:process|restart", {}),
};

/**
 * Marks drag areas: a press with the main button on an element inside `[data-drag-region]` (and not
 * on a control) asks the shell to move the window. A refusal (the splash's set lacks it) is dropped.
 */
export function installDragRegions(doc: Document = document): () => void {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const t = e.target as Element | null;
    if (!t || !t.closest("[data-drag-region]")) return;
    if (t.closest("button, a, input, select, textarea, [role=button], [data-no-drag]")) return;
    shell.startDragging().catch(() => {});
  };
  doc.addEventListener("mousedown", onDown);
  return () => doc.removeEventListener("mousedown", onDown);
}
