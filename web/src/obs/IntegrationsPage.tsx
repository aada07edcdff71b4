import { ObsCard } from "./ObsCard";

/** "/integrations/": the connections. OBS is here; YouTube, connected services and donation sources join it later. */
export function IntegrationsPage() {
  return (
    <section>
      <h1>Connections</h1>
      <ObsCard />
      <div className="placeholder">
        <p>YouTube, connected services and donation sources.</p>
        <p className="small">This part of Connections isn't available in this version of Tessoray yet.</p>
      </div>
    </section>
  );
}
