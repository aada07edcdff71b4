import { Suspense } from "react";
import { isNotFoundPath, pageOf, routeOf } from "./routes";
import { useRouter } from "../app/router";
import { NotFound } from "./NotFound";

/** While a page's code loads for the first time. */
export function PageLoading() {
  return <div className="page-loading" aria-busy="true" />;
}

/** The page of a route, once its code is loaded. */
export function RoutePage(props: { route: string }) {
  const entry = routeOf(props.route);
  const Page = entry ? pageOf(entry) : null;
  if (!Page) return null;
  return (
    <Suspense fallback={<PageLoading />}>
      <Page />
    </Suspense>
  );
}

/** The frame's content: the page of the current path, or the not-found screen. */
export function RouteContent() {
  const path = useRouter((s) => s.path);
  const entry = isNotFoundPath(path) ? null : routeOf(path);
  if (!entry || entry.window !== "main") return <NotFound path={path} />;
  return <RoutePage key={entry.route} route={entry.route} />;
}
