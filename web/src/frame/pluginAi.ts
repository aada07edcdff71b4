// "plugin://ai": a plugin's question, sent to the cloud AI as a job and answered to the plugin
// with `plugin_ai_done`. The job is polled until it is done; one that never ends is cancelled
// and answered as a failure, so the plugin's place is given back.
import { invoke } from "../bridge";
import { ApiError, apiRequest } from "../bridge/api";

export const AI_POLL_MS = 1000;
export const AI_GIVE_UP_MS = 90_000;
export const AI_FAILED = "The AI couldn't answer.";

type Obj = Record<string, unknown>;

/** The task's title: the plugin's name, what it does, and the prompt's first 70 characters. */
export function aiTitle(r: Obj): string {
  const name = typeof r.name === "string" ? r.name : "";
  const prompt = (typeof r.prompt === "string" ? r.prompt : "").replace(/\s+/g, " ").slice(0, 70);
  const mode = typeof r.mode === "string" ? r.mode : "ask";
  const doing =
    mode === "classify" ? "sort: "
    : mode === "translate" ? `to ${typeof r.language === "string" ? r.language : "English"}: `
    : r.image ? "look: " : "";
  return `${name}: ${doing}${prompt}`;
}

/** The job the cloud AI gets for a request. */
export function aiJob(r: Obj): Obj {
  const job: Obj = {
    title: aiTitle(r), mode: typeof r.mode === "string" ? r.mode : "ask", prompt: typeof r.prompt === "string" ? r.prompt : "",
    json: r.json === true,
  };
  if (typeof r.system === "string") job.system = r.system;
  if (r.image && typeof r.image === "object") job.image = r.image;
  if (Array.isArray(r.history) && r.history.length) job.history = r.history;
  if (Array.isArray(r.labels)) job.labels = r.labels;
  if (typeof r.language === "string") job.language = r.language;
  return job;
}

const wait = (ms: number) => new Promise((res) => setTimeout(res, ms));

async function runJob(job: Obj): Promise<unknown> {
  const made = await apiRequest<{ job?: { id?: unknown } }>("POST", "/api/v1/ai/jobs", job);
  const id = typeof made?.job?.id === "string" ? made.job.id : null;
  if (!id) throw new Error(AI_FAILED);
  for (let waited = 0; waited < AI_GIVE_UP_MS; waited += AI_POLL_MS) {
    const got = await apiRequest<{ job?: Obj }>("GET", "/api/v1/ai/jobs/" + encodeURIComponent(id));
    const status = got?.job?.status;
    if (status === "done") return got!.job!.result ?? null;
    if (status === "failed" || status === "cancelled")
      throw new Error(typeof got?.job?.error === "string" && got.job.error ? got.job.error : AI_FAILED);
    await wait(AI_POLL_MS);
  }
  await apiRequest("POST", "/api/v1/ai/jobs/" + encodeURIComponent(id) + "/cancel").catch(() => {});
  throw new Error(AI_FAILED);
}

export async function onPluginAi(payload: unknown): Promise<void> {
  if (!payload || typeof payload !== "object") return;
  const r = payload as Obj;
  if (typeof r.plugin !== "string" || typeof r.request !== "number") return;
  let answer: unknown = null;
  let error: string | null = null;
  try {
    answer = await runJob(aiJob(r));
  } catch (e) {
    error = e instanceof ApiError || e instanceof Error ? e.message || AI_FAILED : AI_FAILED;
  }
  await invoke("plugin_ai_done", { plugin: r.plugin, request: r.request, run: r.run ?? null, answer, error }).catch(() => {});
}
