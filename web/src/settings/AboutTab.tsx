import { useApp } from "../app/appState";

export function AboutTab() {
  const info = useApp((s) => s.info);
  return (
    <div className="card">
      <h3>Tessoray</h3>
      <p className="muted small">
        Version {info?.version ?? "?"} ({info?.channel ?? "stable"})
      </p>
    </div>
  );
}
