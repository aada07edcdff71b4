import { useApp } from "../app/appState";
import { FeedbackCard } from "../feedback/FeedbackCard";
import { Card } from "../ui";

export function AboutTab() {
  const info = useApp((s) => s.info);
  return (
    <>
      <Card level={3} title="Tessoray" line={`Version ${info?.version ?? "?"} (${info?.channel ?? "stable"})`} />
      <FeedbackCard />
    </>
  );
}
