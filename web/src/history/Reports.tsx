// The stream reports: the newest on Home, all of them in the settings' "Stream reports".
import { useMemo } from "react";
import { HomePage } from "../live/Home";
import { SidebarTour } from "../tour/Tour";
import { HomePreview, HomeTips } from "../home/HomeCards";
import { AppLink, Card, EmptyState } from "../ui";
import { readReports, useHistory } from "./store";
import type { Report } from "./record";

function useReports(): Report[] {
  const version = useHistory((s) => s.version);
  return useMemo(() => readReports(), [version]);
}

function ReportView({ r }: { r: Report }) {
  return (
    <article className="report" data-report={r.video_id}>
      <h3>{r.title || r.video_id}</h3>
      <p className="muted small">Ended {new Date(r.ended_at).toLocaleString()}</p>
      <ul className="plain small">
        {r.lines.map((l, i) => <li key={i}>{l}</li>)}
      </ul>
    </article>
  );
}

export function LatestReport() {
  const reports = useReports();
  if (!reports.length) return null;
  return (
    <Card name="last-report" title="Your last stream" actions={<AppLink to="/settings/#reports">All reports</AppLink>}>
      <ReportView r={reports[0]} />
    </Card>
  );
}

export function StreamReports() {
  const reports = useReports();
  const notice = useHistory((s) => s.notice);
  return (
    <section aria-label="Stream reports">
      {notice ? <div className="banner" role="status">{notice}</div> : null}
      {reports.length === 0 ? (
        <EmptyState title="No stream reports yet">When a stream of your channel ends while Tessoray follows it, its report appears here.</EmptyState>
      ) : (
        reports.map((r) => <ReportView key={r.id} r={r} />)
      )}
    </section>
  );
}

/** Home with the first-run tour and the last stream's report under the followed streams. */
export function HomeWithReport() {
  return <HomePage extra={<><SidebarTour /><HomePreview /><HomeTips /><LatestReport /></>} />;
}
