// A job for the cloud AI, through the relay: made, read every second until it ends, cancelled
// when it never does. Every job carries the streamer's chosen language and tone as `style`, so
// the AI writes for this channel whatever feature or plugin asked.
import { ApiError, apiRequest } from "../bridge/api";
import { currentAiOptions } from "./options";

export const AI_POLL_MS = 1000;
export const AI_GIVE_UP_MS = 90_000;
export const AI_FAILED = "The AI couldn't answer.";

type Obj = Record<string, unknown>;

const wait = (ms: number) => new Promise((res) => setTimeout(res, ms));

/** The job as sent: what the feature asked, with the streamer's style. */
export function withStyle(job: Obj): Obj {
  const o = currentAiOptions();
  return { ...job, style: { language: o.language, tone: o.tone } };
}

/** Runs a job to its end: its result, or a failure with the AI's reason (AI_FAILED without one). */
export async function runAiJob(job: Obj): Promise<unknown> {
  const made = await apiRequest<{ job?: { id?: unknown } }>("POST", "/api/v1/ai/jobs", withStyle(job));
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

/** A failure's sentence, as a feature shows it or hands it on. */
export const aiFailureText = (e: unknown): string => (e instanceof ApiError || e instanceof Error ? e.message || AI_FAILED : AI_FAILED);
