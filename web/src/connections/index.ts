export { DiscordCard, ServicesCard, YoutubeCard, useConnectionsLive } from "./ConnectionsCards";
