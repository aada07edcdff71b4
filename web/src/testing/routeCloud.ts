import { FakeBridge } from "./fakeBridge";

export type CloudRequest = { method: string; path: string; body: unknown };
export type CloudReply = { status: number; body: unknown };
export type Route = (req: CloudRequest) => CloudReply | Promise<CloudReply>;

/**
 * The cloud as a table of routes, "METHOD path" to an answer. What isn't in the table answers
 * 404, so a call to a wrong path shows in the test rather than passing unseen.
 */
export class RouteCloud {
  seen: CloudRequest[] = [];
  routes: Record<string, Route> = {};

  reset(): void {
    this.seen = [];
    this.routes = {};
  }

  /** A bridge whose `api_request` this cloud answers. */
  bridge(b = new FakeBridge()): FakeBridge {
    return b.on("api_request", (a) => {
      const req = a.req as CloudRequest;
      this.seen.push(req);
      const route = this.routes[`${req.method} ${req.path}`];
      return route ? route(req) : { status: 404, body: { error: { code: "not_found", message: `no route ${req.method} ${req.path}` } } };
    });
  }

  /** The bodies sent to one route, in order. */
  sent(method: string, path: string): unknown[] {
    return this.seen.filter((r) => r.method === method && r.path === path).map((r) => r.body);
  }
}

export const ok =
  (body: unknown, status = 200): Route =>
  () => ({ status, body });
export const refuse =
  (status: number, code: string, message: string): Route =>
  () => ({ status, body: { error: { code, message } } });
