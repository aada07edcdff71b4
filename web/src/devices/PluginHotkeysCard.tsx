// The plugins' hotkeys on Devices: which plugin holds which keys, and whether each one works.
import { useEffect, useState } from "react";
import { failureText, invoke } from "../bridge";
import { Card, EmptyState } from "../ui";

interface PluginHotkey { plugin: string; keys: string; ok: boolean; error: string | null }

function readList(v: unknown): PluginHotkey[] {
  if (!Array.isArray(v)) return [];
  return v.map((x) => {
    const o = (x && typeof x === "object" ? x : {}) as Record<string, unknown>;
    return {
      plugin: typeof o.plugin === "string" ? o.plugin : "", keys: typeof o.keys === "string" ? o.keys : "",
      ok: o.ok === true, error: typeof o.error === "string" ? o.error : null,
    };
  });
}

export function PluginHotkeysCard() {
  const [list, setList] = useState<PluginHotkey[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      setList(readList(await invoke("hotkeys_plugins")));
      setError(null);
    } catch (e) {
      setError(failureText(e));
    }
  };
  useEffect(() => void load(), []);
  return (
    <Card name="plugin-hotkeys" title="Plugins' hotkeys" line="Keys your plugins listen for, anywhere on this PC." actions={<button onClick={() => void load()}>Refresh</button>}>
      {error ? <EmptyState error title={error} /> : list && list.length === 0 ? (
        <EmptyState title="No plugin uses a hotkey." />
      ) : (
        <ul className="list" aria-label="Plugins' hotkeys">
          {(list ?? []).map((h, i) => (
            <li key={i} data-plugin-hotkey={h.keys}>
              <strong>{h.keys}</strong> · {h.plugin} <span className={h.ok ? "muted" : "error-text"}>{h.ok ? "Works anywhere." : h.error}</span>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
