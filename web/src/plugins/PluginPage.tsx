import { navigate } from "../app/router";
import { EmptyState } from "../ui";

/** "/plugin-page/": a page a plugin adds; without one (plugin off, or page taken away) it says so. */
export function PluginPage() {
  return (
    <section>
      <h1>Plugin page</h1>
      <EmptyState
        title="This page isn't here."
        action={<button onClick={() => navigate("/plugins/")}>Go to Plugins</button>}
      >
        The plugin that made it may be off, or it took the page away.
      </EmptyState>
    </section>
  );
}
