// What the streamer tells the makers of Tessoray, sent to the cloud service with the app's version.
import { apiRequest } from "../bridge/api";

export const FEEDBACK_LIMIT = 2000;
export const WRITE_FIRST = "Write what you'd like to tell us first.";

/** Sends the message (trimmed, at most the limit in characters); the cloud's refusal is thrown as its sentence. */
export async function sendFeedback(raw: string, version: string | null | undefined): Promise<void> {
  const message = raw.trim();
  if (!message) throw new Error(WRITE_FIRST);
  const body: Record<string, string> = { message: Array.from(message).slice(0, FEEDBACK_LIMIT).join("") };
  if (version) body.version = version;
  await apiRequest("POST", "/api/v1/feedback", body);
}
