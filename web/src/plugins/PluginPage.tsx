import { navigate } from "../app/router";

/** "/plugin-page/": a page a plugin adds; without one (plugin off, or page taken away) it says so. */
export function PluginPage() {
  return (
    <section>
      <h1>Plugin page</h1>
      <div className="placeholder">
        <p>The plugin that made it may be off, or it took the page away.</p>
        <button onClick={() => navigate("/plugins/")}>Go to Plugins</button>
      </div>
    </section>
  );
}
