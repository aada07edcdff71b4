export { DeckCard } from "./DeckCard";
export { HotkeysSection, RemoteSection } from "./RemoteSection";
export { startPads } from "./store";
