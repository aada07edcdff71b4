import { DiscordCard, ServicesCard, YoutubeCard, useConnectionsLive } from "../connections";
import { TipsCards } from "../tips";
import { ObsCard } from "./ObsCard";

/** "/integrations/": the connections: OBS, the YouTube channel, connected services, Discord and the tips services. */
export function IntegrationsPage() {
  useConnectionsLive();
  return (
    <section>
      <h1>Connections</h1>
      <ObsCard />
      <YoutubeCard />
      <ServicesCard />
      <DiscordCard />
      <TipsCards />
    </section>
  );
}
