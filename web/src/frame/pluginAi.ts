// "plugin://ai": a plugin's question, sent to the cloud AI as a job and answered to the plugin
// with `plugin_ai_done`. The job is polled until it is done; one that never ends is cancelled
// and answered as a failure, so the plugin's place is given back.
import { invoke } from "../bridge";
import { AI_FAILED, AI_GIVE_UP_MS, AI_POLL_MS, aiFailureText, runAiJob } from "../ai/jobs";

export { AI_FAILED, AI_GIVE_UP_MS, AI_POLL_MS };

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

export async function onPluginAi(payload: unknown): Promise<void> {
  if (!payload || typeof payload !== "object") return;
  const r = payload as Obj;
  if (typeof r.plugin !== "string" || typeof r.request !== "number") return;
  let answer: unknown = null;
  let error: string | null = null;
  try {
    answer = await runAiJob(aiJob(r));
  } catch (e) {
    error = aiFailureText(e);
  }
  await invoke("plugin_ai_done", { plugin: r.plugin, request: r.request, run: r.run ?? null, answer, error }).catch(() => {});
}
