export function LoadingScreen() {
  return (
    <div className="fullscreen" data-drag-region="">
      <div className="centre-card" aria-busy="true">
        <div className="spinner" aria-hidden="true" />
        <p className="muted">Loading Tessoray…</p>
      </div>
    </div>
  );
}
