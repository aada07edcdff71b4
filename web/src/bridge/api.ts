import { failureText, invoke } from "./index";

export const OFFLINE_TEXT = "Can't reach Tessoray right now.";

/** A failed cloud request. Status 0 means the core could not reach the service (offline). */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly details?: unknown,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

export function isOffline(e: unknown): boolean {
  return e instanceof ApiError && e.status === 0;
}

/** Builds "path?a=1&b=2", leaving out absent and empty values. */
export function withQuery(path: string, params: Record<string, string | number | boolean | null | undefined>): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === null || v === undefined || v === "") continue;
    parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  }
  return parts.length ? `${path}${path.includes("?") ? "&" : "?"}${parts.join("&")}` : path;
}

interface Reply {
  status?: unknown;
  body?: unknown;
}

/** One request to the cloud service through the core's relay. */
export async function apiRequest<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  let reply: Reply;
  try {
    reply = (await invoke<Reply>("api_request", {
      req: { method, path, body: body === undefined ? null : body },
    })) ?? {};
  } catch (e) {
    throw new ApiError(0, "offline", failureText(e, OFFLINE_TEXT));
  }
  const status = typeof reply.status === "number" ? reply.status : 0;
  if (status >= 200 && status <= 299) return reply.body as T;
  const err = (reply.body && typeof reply.body === "object" ? (reply.body as { error?: unknown }).error : undefined) as
    | { code?: unknown; message?: unknown; details?: unknown }
    | undefined;
  const code = typeof err?.code === "string" ? err.code : "error";
  const message = typeof err?.message === "string" ? err.message : `Request failed (${status})`;
  throw new ApiError(status, code, message, err?.details);
}
