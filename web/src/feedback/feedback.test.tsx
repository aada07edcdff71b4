// The feedback card against a cloud that keeps what it got and refuses what the real one would.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useApp } from "../app/appState";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { FEEDBACK_LIMIT, WRITE_FIRST, sendFeedback } from "./feedback";
import { FeedbackCard, SENT } from "./FeedbackCard";

let got: unknown[];
let refusal: { status: number; message: string } | null;
beforeEach(() => {
  got = [];
  refusal = null;
  useApp.setState({ info: { version: "1.4.0", channel: "beta" } } as never);
  installBridge(
    new FakeBridge().on("api_request", ({ req }) => {
      const { method, path, body } = req as { method: string; path: string; body: unknown };
      if (method !== "POST" || path !== "/api/v1/feedback") return { status: 404, body: { error: { code: "not_found", message: "no route" } } };
      if (refusal) return { status: refusal.status, body: { error: { code: "x", message: refusal.message } } };
      got.push(body);
      return { status: 201, body: { id: "feedback-1" } };
    }),
  );
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

const write = (text: string) => fireEvent.change(screen.getByLabelText("Your feedback"), { target: { value: text } });
const send = () =>
  act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Send feedback" }));
    await settle(20);
  });

describe("feedback", () => {
  it("goes to the cloud trimmed, with the app's version, and the field empties", async () => {
    render(<FeedbackCard />);
    write("  The poll card is great.  ");
    await send();
    expect(got).toEqual([{ message: "The poll card is great.", version: "1.4.0" }]);
    expect((screen.getByLabelText("Your feedback") as HTMLTextAreaElement).value).toBe("");
    expect(screen.getByRole("status").textContent).toBe(SENT);
  });

  it("keeps what was written when the cloud refuses it, with the cloud's sentence", async () => {
    refusal = { status: 429, message: "You've sent a lot of feedback today. Try again tomorrow." };
    render(<FeedbackCard />);
    write("Please add a dark overlay theme.");
    await send();
    expect(screen.getByRole("alert").textContent).toBe("You've sent a lot of feedback today. Try again tomorrow.");
    expect((screen.getByLabelText("Your feedback") as HTMLTextAreaElement).value).toBe("Please add a dark overlay theme.");
  });

  it("can't be sent blank, and never sends more than the limit in characters", async () => {
    render(<FeedbackCard />);
    write("   ");
    expect((screen.getByRole("button", { name: "Send feedback" }) as HTMLButtonElement).disabled).toBe(true);
    await expect(sendFeedback(" \n ", "1")).rejects.toThrow(WRITE_FIRST);
    await sendFeedback("é".repeat(FEEDBACK_LIMIT + 5), null);
    expect(got).toEqual([{ message: "é".repeat(FEEDBACK_LIMIT) }]);
  });
});
