import { create } from "zustand";

export interface Location {
  /** The path as the address shows it. */
  path: string;
  search: string;
}

/** The not-found document answers under these keys, and the app shows it only there. */
export const NOT_FOUND_PATHS = ["/404", "/404/", "/_not-found", "/_not-found/"];

/** A path in the form routes are written in: "index.html" and ".html" dropped, ending in "/". */
export function routePath(path: string): string {
  let p = path.replace(/index\.html$/, "").replace(/\.html$/, "");
  if (p === "") p = "/";
  if (!p.endsWith("/")) p += "/";
  return p;
}

export function isNotFoundPath(path: string): boolean {
  const p = path.replace(/index\.html$/, "").replace(/\.html$/, "");
  return NOT_FOUND_PATHS.includes(p);
}

/** The route the loaded document belongs to (written into each document). */
export function documentRoute(doc: Document = document): string {
  return doc.documentElement.getAttribute("data-route") ?? "/";
}

function initialLocation(): Location {
  if (typeof window === "undefined") return { path: "/", search: "" };
  const docRoute = documentRoute();
  const path = window.location.pathname;
  // A full load of an address with no page of its own is answered with the main page's document:
  // show that page. Only the not-found document shows the not-found screen.
  if (docRoute === "/404") return { path: isNotFoundPath(path) ? "/404" : path, search: window.location.search };
  if (routePath(path) === docRoute) return { path, search: window.location.search };
  return { path: docRoute, search: window.location.search };
}

export const useRouter = create<Location>(() => initialLocation());

export function navigate(to: string, opts: { replace?: boolean } = {}): void {
  const url = new URL(to, window.location.origin);
  const loc = { path: url.pathname, search: url.search };
  if (opts.replace) window.history.replaceState(null, "", url.pathname + url.search + url.hash);
  else window.history.pushState(null, "", url.pathname + url.search + url.hash);
  useRouter.setState(loc, true);
}

export function installHistoryListener(): () => void {
  const onPop = () => useRouter.setState({ path: window.location.pathname, search: window.location.search }, true);
  window.addEventListener("popstate", onPop);
  return () => window.removeEventListener("popstate", onPop);
}
