import { navigate, useRouter } from "../app/router";
import { EmptyState } from "../ui";
import { PAGE_GONE, PluginPageSurface } from "../plugin-ui";

/** "/plugin-page/": a page a plugin adds; without one (plugin off, or page taken away) it says so. */
export function PluginPage() {
  const search = useRouter((s) => s.search);
  return (
    <PluginPageSurface
      search={search}
      fallback={
        <section>
          <h1>Plugin page</h1>
          <EmptyState title="This page isn't here." action={<button onClick={() => navigate("/plugins/")}>Go to Plugins</button>}>
            {PAGE_GONE}
          </EmptyState>
        </section>
      }
    />
  );
}
