import { TipsCards } from "../tips";
import { ObsCard } from "./ObsCard";

/** "/integrations/": the connections. OBS and the tips services are here; YouTube and connected services join them later. */
export function IntegrationsPage() {
  return (
    <section>
      <h1>Connections</h1>
      <ObsCard />
      <TipsCards />
      <div className="placeholder">
        <p>YouTube and connected services.</p>
        <p className="small">This part of Connections isn't available in this version of Tessoray yet.</p>
      </div>
    </section>
  );
}
