// The Dashboard's own tools on the cloud: a chat message written to the live stream, a poll
// started and ended, and the developer's view. The cloud is a table of routes; what isn't in
// it answers 404, so a call to a wrong path shows.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installBridge, settle } from "../testing/fakeBridge";
import { RouteCloud, ok, refuse } from "../testing/routeCloud";
import { DashboardPage } from "./Dashboard";
import { applySnapshot, resetLive, useLive } from "./store";
import { ASK_SOMETHING, SAME_ANSWERS, TWO_ANSWERS, pollDraft, resetPollsForTests, usePoll } from "./cloudActions";
import { useDev } from "../plugins-page/dev";
import { watchLink } from "./Diagnostics";


const cloud = new RouteCloud();
const chatForm = () => within(screen.getByRole("form", { name: "Send a chat message" }));
const pollCard = () => within(document.querySelector('[data-card="poll"]') as HTMLElement);

beforeEach(() => {
  cloud.reset();
  resetLive();
  resetPollsForTests();
  useDev.setState({ on: false });
  installBridge(cloud.bridge());
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

const type = (label: string, text: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: text } });
const press = async (name: string) => {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
    await settle();
  });
};

describe("a chat message to the live stream", () => {
  it("goes to the cloud's chat route as written (trimmed) and the field empties for the next one", async () => {
    cloud.routes["POST /api/v1/youtube/chat"] = ok({ id: "yt-msg-1" }, 201);
    render(<DashboardPage />);
    type("Message to your live chat", "  Welcome in, everyone!  ");
    await press("Send");
    expect(cloud.sent("POST", "/api/v1/youtube/chat")).toEqual([{ text: "Welcome in, everyone!" }]);
    expect((screen.getByLabelText("Message to your live chat") as HTMLInputElement).value).toBe("");
    expect(chatForm().queryByRole("alert")).toBeNull();
  });

  it("says the cloud's refusal and keeps what was written; nothing is sent while the field is blank", async () => {
    cloud.routes["POST /api/v1/youtube/chat"] = refuse(409, "not_live", "You're not live right now.");
    render(<DashboardPage />);
    type("Message to your live chat", "   ");
    expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(true);
    type("Message to your live chat", "Starting soon");
    await press("Send");
    expect(chatForm().getByRole("alert").textContent).toBe("You're not live right now.");
    expect((screen.getByLabelText("Message to your live chat") as HTMLInputElement).value).toBe("Starting soon");
    expect(cloud.sent("POST", "/api/v1/youtube/chat")).toEqual([{ text: "Starting soon" }]);
  });
});

describe("a poll", () => {
  it.each([
    ["", ["a", "b"], ASK_SOMETHING],
    ["Next game?", ["Chess", ""], TWO_ANSWERS],
    ["Next game?", ["Chess", " chess "], SAME_ANSWERS],
    ["  Next game?  ", [" Chess ", "", "Go"], { question: "Next game?", options: ["Chess", "Go"] }],
  ])("is drafted from %j and %j as %j", (question, answers, expected) => {
    expect(pollDraft(question, answers)).toEqual(expected);
  });

  it("starts with its question and answers, runs until ended, then shows the votes it got", async () => {
    cloud.routes["POST /api/v1/youtube/polls"] = (r) => ({ status: 201, body: { id: "poll-1", ...(r.body as object) } });
    cloud.routes["POST /api/v1/youtube/polls/end"] = ok({
      id: "poll-1",
      question: "Next game?",
      status: "closed",
      options: [
        { text: "Chess", votes: 3 },
        { text: "Go", votes: 1 },
        { text: "Tetris", votes: 0 },
      ],
    });
    render(<DashboardPage />);
    type("Question", "Next game?");
    type("Answer 1", "Chess");
    type("Answer 2", "Go");
    await press("Add answer");
    type("Answer 3", "Tetris");
    await press("Start poll");
    expect(cloud.sent("POST", "/api/v1/youtube/polls")).toEqual([{ question: "Next game?", options: ["Chess", "Go", "Tetris"] }]);
    const card = pollCard;
    expect(card().getByText("Running in your live chat")).toBeTruthy();
    expect(card().getByText("Tetris")).toBeTruthy();
    expect(card().queryByRole("button", { name: "Start poll" })).toBeNull();

    await press("End poll");
    expect(cloud.sent("POST", "/api/v1/youtube/polls/end")).toEqual([{ id: "poll-1" }]);
    const result = document.querySelector('[data-poll-result="poll-1"]') as HTMLElement;
    expect(result.textContent).toContain("3 votes");
    expect(result.textContent).toContain("75%");
    expect(result.textContent).toContain("1 vote");
    // A new one can be written at once.
    expect(card().getByRole("button", { name: "Start poll" })).toBeTruthy();
  });

  it("holds at most four answers and at least two", async () => {
    render(<DashboardPage />);
    expect(screen.queryByRole("button", { name: "Remove answer 1" })).toBeNull();
    await press("Add answer");
    await press("Add answer");
    expect(screen.getByLabelText("Answer 4")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Add answer" })).toBeNull();
    type("Answer 2", "second");
    await press("Remove answer 1");
    expect((screen.getByLabelText("Answer 1") as HTMLInputElement).value).toBe("second");
    expect(screen.queryByLabelText("Answer 4")).toBeNull();
  });

  it("says what is wrong before asking the cloud, and the cloud's refusals as they come", async () => {
    cloud.routes["POST /api/v1/youtube/polls"] = refuse(409, "poll_running", "A poll is already running: end it first.");
    cloud.routes["POST /api/v1/youtube/polls/end"] = refuse(404, "not_found", "That poll isn't running.");
    render(<DashboardPage />);
    type("Question", "Pizza?");
    type("Answer 1", "Yes");
    await press("Start poll");
    expect(pollCard().getByRole("alert").textContent).toBe(TWO_ANSWERS);
    expect(cloud.sent("POST", "/api/v1/youtube/polls")).toEqual([]);
    type("Answer 2", "No");
    await press("Start poll");
    expect(pollCard().getByRole("alert").textContent).toBe("A poll is already running: end it first.");
    expect((screen.getByLabelText("Question") as HTMLInputElement).value).toBe("Pizza?");

    act(() => usePoll.setState({ running: { id: "poll-7", question: "Pizza?", options: ["Yes", "No"] } }));
    await press("End poll");
    expect(pollCard().getByRole("alert").textContent).toBe("That poll isn't running.");
    // Still shown as running, so it can be tried again.
    expect(screen.getByRole("button", { name: "End poll" })).toBeTruthy();
  });
});

describe("developer mode's diagnostics", () => {
  const health = {
    streams: [{ id: "stream-1", title: "Main key", status: "active", health: "good", resolution: "1080p", frameRate: "60fps", issues: [] }],
  };

  it("are shown only in developer mode, with each stream's link and reading, the health and the allowance", async () => {
    cloud.routes["GET /api/v1/youtube/quota"] = ok({ state: "ok", usedToday: 1250, budget: 10000, resetsAt: "2027-01-01T08:00:00Z" });
    cloud.routes["GET /api/v1/youtube/health"] = ok(health);
    const snapshot = {
      states: [
        {
          phase: "live",
          videoId: "abcdefghijk",
          title: "Boss run",
          diag: { requests: 17, lastError: "YouTube didn't answer.", chatIntervalMs: 1500, metadataIntervalMs: 30000, chatView: "top chat" },
        },
      ],
    };
    useLive.setState(applySnapshot(useLive.getState(), snapshot));
    render(<DashboardPage />);
    await act(settle);
    expect(document.querySelector('[data-card="diagnostics"]')).toBeNull();
    // The live stream's card and the bans read on opening; the diagnostics' readings wait for developer mode.
    expect(cloud.seen.filter((r) => r.path.endsWith("/quota") || r.path.endsWith("/health"))).toEqual([]);

    await act(async () => {
      useDev.setState({ on: true });
      await settle();
    });
    const card = document.querySelector('[data-card="diagnostics"]') as HTMLElement;
    expect(card.textContent).toContain("1,250");
    expect(card.textContent).toContain("of 10,000 used");
    expect(within(card).getByText("good")).toBeTruthy();
    expect(card.textContent).toContain("1080p");
    const stream = card.querySelector('[data-diag="abcdefghijk"]') as HTMLElement;
    expect((within(stream).getByLabelText("Link of Boss run") as HTMLInputElement).value).toBe(watchLink("abcdefghijk"));
    expect(stream.querySelector('[data-diag-number="requests"]')!.textContent).toBe("17");
    expect(stream.textContent).toContain("every 1.5 s");
    expect(stream.textContent).toContain("every 30 s");
    expect(stream.textContent).toContain("top chat");
    expect(stream.textContent).toContain("Last failure: YouTube didn't answer.");
    expect(cloud.sent("GET", "/api/v1/youtube/quota")).toHaveLength(1);

    await press("Refresh");
    expect(cloud.sent("GET", "/api/v1/youtube/quota")).toHaveLength(2);
    expect(cloud.sent("GET", "/api/v1/youtube/health")).toHaveLength(2);
  });

  it("say the cloud's sentence when it can't answer", async () => {
    cloud.routes["GET /api/v1/youtube/quota"] = refuse(409, "not_linked", "Connect your YouTube channel first (Connections).");
    cloud.routes["GET /api/v1/youtube/health"] = ok(health);
    useDev.setState({ on: true });
    render(<DashboardPage />);
    await act(settle);
    const card = document.querySelector('[data-card="diagnostics"]') as HTMLElement;
    expect(within(card).getByRole("alert").textContent).toBe("Connect your YouTube channel first (Connections).");
    expect(card.textContent).toContain("No stream is followed.");
  });
});
