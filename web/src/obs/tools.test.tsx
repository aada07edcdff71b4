import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { NOT_FOUND, portsToTry } from "./AutoDetect";
import { ADVANCED_OUTPUT } from "./QuickSettingsCard";
import { VIDEO_KBPS_BAD } from "./quickSettings";
import { PACK_FORMAT, buildPack, putPack, putSummary, readPack, type Ask } from "./scenePack";
import { resetObs, useObs, type ObsState } from "./store";
import { TIER_KEY, resetTierForTests, storedTier } from "../overlays/tier";
import { ToolsPage } from "./ToolsPage";

type Obj = Record<string, unknown>;

function obsState(extra: Partial<ObsState> = {}): ObsState {
  return {
    status: "connected",
    host: "127.0.0.1",
    port: 4455,
    error: null,
    obsVersion: "29.0.2",
    websocketVersion: "5.1.0",
    scenes: ["Live", "BRB"],
    currentScene: "Live",
    streaming: false,
    streamReconnecting: false,
    streamTimecode: null,
    recording: false,
    recordPaused: false,
    recordTimecode: null,
    audio: [],
    stats: null,
    streamKbps: null,
    streamCongestion: null,
    autoConnect: true,
    hasPassword: false,
    ...extra,
  };
}

interface Item {
  id: number;
  source: string;
  enabled: boolean;
  transform: Obj;
}

/** A small OBS behind `obs_request`, answering as obs-websocket 5 does. */
class MiniObs {
  scenes: string[] = []; // top first
  items = new Map<string, Item[]>();
  inputs = new Map<string, { kind: string; settings: Obj }>();
  video: Obj = { baseWidth: 1920, baseHeight: 1080, outputWidth: 1280, outputHeight: 720, fpsNumerator: 30, fpsDenominator: 1 };
  profile = new Map<string, string>([
    ["Output/Mode", "Simple"],
    ["SimpleOutput/VBitrate", "2500"],
    ["SimpleOutput/ABitrate", "160"],
  ]);
  asked: Array<{ kind: string; data: Obj | null }> = [];

  scene(name: string, items: Array<[string, boolean, Obj?]>) {
    this.scenes.push(name);
    this.items.set(
      name,
      items.map(([source, enabled, transform], i) => ({ id: i + 1, source, enabled, transform: transform ?? {} })),
    );
  }

  ask: Ask = async (kind, data) => {
    const d = (data ?? {}) as Obj;
    this.asked.push({ kind, data: data ?? null });
    const refuse = (code: number, comment: string) => Promise.reject(`OBS refused the request (code ${code}): ${comment}`);
    switch (kind) {
      case "GetSceneList":
        return { scenes: this.scenes.map((n, i) => ({ sceneName: n, sceneIndex: this.scenes.length - 1 - i })).reverse() };
      case "GetSceneItemList": {
        const items = this.items.get(d.sceneName as string);
        if (!items) return refuse(600, "No source was found.");
        return {
          sceneItems: items.map((it, i) => ({
            sceneItemId: it.id,
            sceneItemIndex: i,
            sourceName: it.source,
            sceneItemEnabled: it.enabled,
            sceneItemTransform: { ...it.transform, width: 100, sourceWidth: 100 },
            sourceType: this.inputs.has(it.source) ? "OBS_SOURCE_TYPE_INPUT" : "OBS_SOURCE_TYPE_SCENE",
          })),
        };
      }
      case "GetInputList":
        return { inputs: [...this.inputs].map(([n, i]) => ({ inputName: n, inputKind: i.kind })) };
      case "GetInputSettings": {
        const i = this.inputs.get(d.inputName as string);
        return i ? { inputSettings: i.settings, inputKind: i.kind } : refuse(600, "No source was found.");
      }
      case "CreateScene":
        if (this.scenes.includes(d.sceneName as string)) return refuse(601, "A source already exists by that scene name.");
        this.scenes.unshift(d.sceneName as string);
        this.items.set(d.sceneName as string, []);
        return {};
      case "CreateInput": {
        if (this.inputs.has(d.inputName as string)) return refuse(601, "A source already exists by that input name.");
        this.inputs.set(d.inputName as string, { kind: d.inputKind as string, settings: d.inputSettings as Obj });
        return this.addItem(d.sceneName as string, d.inputName as string, d.sceneItemEnabled !== false);
      }
      case "CreateSceneItem":
        return this.addItem(d.sceneName as string, d.sourceName as string, d.sceneItemEnabled !== false);
      case "SetSceneItemTransform": {
        const it = this.items.get(d.sceneName as string)?.find((x) => x.id === d.sceneItemId);
        if (!it) return refuse(600, "No scene items were found.");
        it.transform = { ...it.transform, ...(d.sceneItemTransform as Obj) };
        return null;
      }
      case "GetVideoSettings":
        return { ...this.video };
      case "SetVideoSettings":
        this.video = { ...this.video, ...d };
        return null;
      case "GetProfileParameter":
        return { parameterValue: this.profile.get(`${d.parameterCategory}/${d.parameterName}`) ?? null };
      case "SetProfileParameter":
        this.profile.set(`${d.parameterCategory}/${d.parameterName}`, d.parameterValue as string);
        return null;
      default:
        return refuse(204, "Your request type is not valid.");
    }
  };

  private addItem(scene: string, source: string, enabled: boolean) {
    const list = this.items.get(scene);
    if (!list) return Promise.reject("OBS refused the request (code 600): No source was found.");
    const id = list.reduce((m, x) => Math.max(m, x.id), 0) + 1;
    list.push({ id, source, enabled, transform: {} });
    return { sceneItemId: id };
  }

  /** A bridge that answers `obs_request` from this OBS, and the scene-pack folder from `packs`. */
  bridge(packs = new Map<string, string>()): FakeBridge {
    const b = new FakeBridge();
    b.on("obs_request", (a) => this.ask(a.kind as string, (a.data as Obj | null) ?? undefined));
    b.on("obs_packs_list", () => [...packs.keys()].map((file) => ({ file, bytes: packs.get(file)!.length, modifiedMs: Date.now() })));
    b.on("obs_pack_write", (a) => {
      const file = `${a.name as string}.tyxscenes.json`;
      packs.set(file, a.text as string);
      return { file, bytes: (a.text as string).length, modifiedMs: Date.now() };
    });
    b.on("obs_pack_read", (a) => packs.get(a.file as string));
    return b;
  }
}

function show(): MiniObs {
  const obs = new MiniObs();
  obs.inputs.set("Camera", { kind: "v4l2_input", settings: { device_id: "/dev/video0" } });
  obs.inputs.set("Mic", { kind: "pulse_input_capture", settings: { device_id: "default" } });
  obs.inputs.set("Tessoray: Card", { kind: "browser_source", settings: { url: "http://127.0.0.1:7000/o/abc" } });
  obs.scene("Live", [
    ["Camera", true, { positionX: 10, positionY: 20, scaleX: 0.5, scaleY: 0.5, boundsType: "OBS_BOUNDS_NONE", boundsWidth: 0 }],
    ["Mic", false],
    ["Tessoray: Card", true],
  ]);
  obs.scene("BRB", [
    ["Live", true],
    ["Camera", true],
  ]);
  return obs;
}

afterEach(() => {
  cleanup();
  resetObs();
  resetTierForTests();
  localStorage.clear();
  installBridge(undefined);
});

describe("scene packs from OBS and into it", () => {
  it("builds a pack of every scene, its items bottom first and the inputs they show, without the app's own overlays", async () => {
    const pack = await buildPack(show().ask);
    expect(pack.format).toBe(PACK_FORMAT);
    expect(pack.scenes.map((s) => s.name)).toEqual(["Live", "BRB"]);
    expect(pack.scenes[0].items).toEqual([
      // OBS's own sizes and unused bounds are not part of a place
      { source: "Camera", enabled: true, transform: { positionX: 10, positionY: 20, scaleX: 0.5, scaleY: 0.5, boundsType: "OBS_BOUNDS_NONE" } },
      { source: "Mic", enabled: false },
    ]);
    expect(pack.scenes[1].items).toEqual([{ source: "Live", enabled: true, scene: true }, { source: "Camera", enabled: true }]);
    expect(pack.inputs).toEqual([
      { name: "Camera", kind: "v4l2_input", settings: { device_id: "/dev/video0" } },
      { name: "Mic", kind: "pulse_input_capture", settings: { device_id: "default" } },
    ]);
  });

  it("puts a pack into an OBS without it: every scene first, then new inputs, shared ones as items, their places", async () => {
    const pack = await buildPack(show().ask);
    const empty = new MiniObs();
    empty.scene("Scene", []);
    const done = await putPack(empty.ask, pack);
    expect(done).toEqual({ added: ["Live", "BRB"], kept: [], sources: 2, toSetUp: ["Camera", "Mic"] });
    expect(empty.scenes).toEqual(["BRB", "Live", "Scene"]);
    const items = (scene: string) => empty.items.get(scene)!.map((i) => [i.source, i.enabled]);
    expect(items("Live")).toEqual([["Camera", true], ["Mic", false]]);
    // Camera is made once (in Live) and shown again in BRB, above the scene Live as it was.
    expect(items("BRB")).toEqual([["Live", true], ["Camera", true]]);
    expect(empty.asked.filter((a) => a.kind === "CreateInput").map((a) => a.data!.inputName)).toEqual(["Camera", "Mic"]);
    expect(empty.items.get("Live")![0].transform).toEqual({ positionX: 10, positionY: 20, scaleX: 0.5, scaleY: 0.5, boundsType: "OBS_BOUNDS_NONE" });
    // A new input's settings are not sent: the core passes them only for its own overlays.
    expect(empty.asked.filter((a) => a.kind === "CreateInput").every((a) => !("inputSettings" in a.data!))).toBe(true);
    expect(empty.inputs.get("Mic")?.kind).toBe("pulse_input_capture");
    expect(putSummary(done)).toBe(
      "Added 2 scenes to OBS (Live, BRB) with 2 new sources. New sources start with OBS's own settings: set up Camera, Mic in OBS.",
    );
  });

  it("leaves the scenes OBS has alone and reuses its inputs", async () => {
    const obs = show();
    const pack = await buildPack(obs.ask);
    pack.scenes.push({ name: "Ending", items: [{ source: "Camera", enabled: true }] });
    const before = obs.asked.length;
    const done = await putPack(obs.ask, pack);
    expect(done).toEqual({ added: ["Ending"], kept: ["Live", "BRB"], sources: 0, toSetUp: [] });
    expect(obs.asked.slice(before).map((a) => a.kind)).toEqual(["GetSceneList", "GetInputList", "CreateScene", "CreateSceneItem"]);
    expect(putSummary(done)).toBe("Added 1 scene to OBS (Ending) with 0 new sources. OBS already has Live, BRB, so they were left as they are.");
    expect(putSummary({ added: [], kept: ["Live"], sources: 0, toSetUp: [] })).toBe("Nothing was added to OBS. OBS already has Live, so it was left as it is.");
  });

  it.each([
    ["not JSON", "{", "That scene pack can't be read."],
    ["another format", JSON.stringify({ format: "other", scenes: [] }), "That scene pack can't be read."],
    ["no scenes", JSON.stringify({ format: PACK_FORMAT }), "That scene pack can't be read."],
  ])("refuses a pack that is %s", (_what, text, sentence) => {
    expect(readPack(text)).toBe(sentence);
  });

  it("reads a pack's parts it knows and drops the rest", () => {
    const text = JSON.stringify({
      format: PACK_FORMAT,
      scenes: [{ name: "A", items: [{ source: "X", transform: { positionX: 1, bogus: 2 } }, { nosource: 1 }] }, { items: [] }],
      inputs: [{ name: "X", kind: "color_source_v3", settings: { color: 1 } }, { name: "no kind" }],
    });
    expect(readPack(text)).toEqual({
      format: PACK_FORMAT,
      version: 1,
      scenes: [{ name: "A", items: [{ source: "X", enabled: true, transform: { positionX: 1 } }] }],
      inputs: [{ name: "X", kind: "color_source_v3", settings: { color: 1 } }],
    });
  });

  it("on the page: saves the scenes from OBS under a name and puts a pack back, each with its sentence", async () => {
    const obs = show();
    const packs = new Map<string, string>();
    installBridge(obs.bridge(packs));
    useObs.setState({ state: obsState() });
    render(<ToolsPage />);
    await act(async () => settle());
    fireEvent.click(screen.getByRole("button", { name: "Save from OBS…" }));
    const dialog = screen.getByRole("dialog", { name: "Save the scenes from OBS" });
    fireEvent.change(within(dialog).getByLabelText("Name of the pack"), { target: { value: "My show" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.getByText("Saved 2 scenes from OBS as My show.")).toBeTruthy());
    expect(JSON.parse(packs.get("My show.tyxscenes.json")!).scenes.map((s: { name: string }) => s.name)).toEqual(["Live", "BRB"]);
    await waitFor(() => expect(screen.getByText("My show")).toBeTruthy());
    // OBS loses a scene; putting the pack back makes it again.
    obs.scenes = obs.scenes.filter((s) => s !== "BRB");
    fireEvent.click(screen.getByRole("button", { name: "Put into OBS" }));
    await waitFor(() =>
      expect(screen.getByRole("status").textContent).toBe(
        "Added 1 scene to OBS (BRB) with 0 new sources. OBS already has Live, so it was left as it is.",
      ),
    );
    expect(obs.scenes).toContain("BRB");
  });

  it("on the page: OBS's refusal is shown unchanged, and without OBS the buttons wait for it", async () => {
    const obs = show();
    const packs = new Map([["Old.tyxscenes.json", JSON.stringify({ format: PACK_FORMAT, scenes: [{ name: "New", items: [] }] })]]);
    const b = obs.bridge(packs);
    installBridge(b);
    useObs.setState({ state: obsState() });
    obs.scenes = [];
    obs.ask = () => Promise.reject("OBS isn't connected.");
    render(<ToolsPage />);
    await act(async () => settle());
    fireEvent.click(screen.getByRole("button", { name: "Put into OBS" }));
    await waitFor(() => expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain("OBS isn't connected."));
    act(() => useObs.setState({ state: obsState({ status: "disconnected" }) }));
    expect((screen.getByRole("button", { name: "Put into OBS" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Save from OBS…" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("finding OBS", () => {
  it.each([
    [null, [4455]],
    [obsState({ status: "disconnected", port: 4460 }), [4460, 4455]],
    [obsState({ status: "disconnected", host: "192.168.1.5", port: 4460 }), [4455]],
    [obsState({ status: "disconnected", host: "localhost", port: 4455 }), [4455]],
  ])("tries the saved local port first, then OBS's usual one (%#)", (state, ports) => {
    expect(portsToTry(state)).toEqual(ports);
  });

  it("connects to the first port OBS answers on and says what it found", async () => {
    const b = new FakeBridge();
    b.on("obs_packs_list", () => []);
    b.on("obs_connect", (a) =>
      a.port === 4455 ? obsState() : obsState({ status: "error", error: "Couldn't reach OBS at 127.0.0.1:4460." }),
    );
    installBridge(b);
    useObs.setState({ state: obsState({ status: "disconnected", port: 4460 }) });
    render(<ToolsPage />);
    fireEvent.click(screen.getByRole("button", { name: "Find OBS" }));
    await waitFor(() => expect(screen.getByText("Found OBS 29.0.2 on this PC (port 4455) and connected.")).toBeTruthy());
    expect(b.called("obs_connect")).toEqual([
      { host: "127.0.0.1", port: 4460, password: null },
      { host: "127.0.0.1", port: 4455, password: null },
    ]);
  });

  it.each([
    ["nothing answers", "Couldn't reach OBS at 127.0.0.1:4455.", NOT_FOUND, 2],
    [
      "OBS wants its password",
      "OBS refused the password.",
      "OBS refused the password. Enter it in the OBS card on Connections.",
      1,
    ],
  ])("when %s it says so", async (_what, error, sentence, tries) => {
    const b = new FakeBridge();
    b.on("obs_packs_list", () => []);
    b.on("obs_connect", () => obsState({ status: "error", error }));
    installBridge(b);
    useObs.setState({ state: obsState({ status: "disconnected", port: 4460 }) });
    render(<ToolsPage />);
    fireEvent.click(screen.getByRole("button", { name: "Find OBS" }));
    await waitFor(() => expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain(sentence));
    expect(b.called("obs_connect")).toHaveLength(tries);
  });
});

describe("measuring this computer", () => {
  const GB = 1024 ** 3;
  const strong = { logicalCores: 16, memoryBytes: 32 * GB, gpus: [{ dedicatedBytes: 8 * GB }] };
  // Measured yesterday: the weekly rule alone would not measure again.
  const yesterday = () => localStorage.setItem(TIER_KEY, JSON.stringify({ tier: "low", checkedAt: Date.now() - 86_400_000 }));
  const tierRow = () => document.querySelector("[data-obs-tier]") as HTMLElement;

  it("looking for OBS measures afresh, though the week's measurement is still young", async () => {
    yesterday();
    const b = new FakeBridge().on("obs_packs_list", () => []).on("obs_connect", () => obsState()).on("system_profile", () => strong);
    installBridge(b);
    useObs.setState({ state: obsState({ status: "disconnected" }) });
    render(<ToolsPage />);
    expect(tierRow().dataset.obsTier).toBe("low");
    expect(tierRow().textContent).toContain("Light effects");
    fireEvent.click(screen.getByRole("button", { name: "Find OBS" }));
    await waitFor(() => expect(tierRow().dataset.obsTier).toBe("high"));
    expect(b.called("system_profile")).toHaveLength(1);
    expect(tierRow().textContent).toContain("Every effect");
    expect(tierRow().textContent).toContain("Measured just now.");
    expect(storedTier()?.tier).toBe("high");
  });

  it("measures again on request with OBS connected; a failed measurement keeps the one there was", async () => {
    yesterday();
    let answer: () => unknown = () => ({ logicalCores: 8, memoryBytes: 16 * GB, gpus: [] });
    const b = new FakeBridge().on("obs_packs_list", () => []).on("system_profile", () => answer());
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ToolsPage />);
    expect(screen.queryByRole("button", { name: "Find OBS" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Measure again" }));
    await waitFor(() => expect(tierRow().dataset.obsTier).toBe("mid"));
    expect(tierRow().textContent).toContain("Most effects");
    answer = () => {
      throw new Error("no profile");
    };
    fireEvent.click(screen.getByRole("button", { name: "Measure again" }));
    await waitFor(() => expect(b.called("system_profile")).toHaveLength(2));
    await waitFor(() => expect((screen.getByRole("button", { name: "Measure again" }) as HTMLButtonElement).disabled).toBe(false));
    expect(tierRow().dataset.obsTier).toBe("mid");
    expect(storedTier()?.tier).toBe("mid");
  });

  it("says so when nothing was measured yet", () => {
    installBridge(new FakeBridge().on("obs_packs_list", () => []));
    useObs.setState({ state: obsState() });
    render(<ToolsPage />);
    expect(tierRow().dataset.obsTier).toBe("none");
    expect(tierRow().textContent).toContain("Not measured yet");
  });
});

describe("quick settings", () => {
  it("reads OBS's settings and sends only what changed", async () => {
    const obs = show();
    installBridge(obs.bridge());
    useObs.setState({ state: obsState() });
    render(<ToolsPage />);
    const resolution = (await screen.findByLabelText("Stream resolution")) as HTMLSelectElement;
    expect(resolution.value).toBe("1280x720");
    expect((screen.getByLabelText("Frames a second") as HTMLSelectElement).value).toBe("30");
    expect((screen.getByLabelText("Video bitrate (kbps)") as HTMLInputElement).value).toBe("2500");
    expect((screen.getByLabelText("Audio bitrate (kbps)") as HTMLSelectElement).value).toBe("160");
    fireEvent.change(resolution, { target: { value: "1920x1080" } });
    fireEvent.change(screen.getByLabelText("Video bitrate (kbps)"), { target: { value: "6000" } });
    fireEvent.click(screen.getByRole("button", { name: "Save in OBS" }));
    await waitFor(() => expect(screen.getByText("Saved in OBS.")).toBeTruthy());
    const sets = obs.asked.filter((a) => a.kind.startsWith("Set"));
    expect(sets).toEqual([
      { kind: "SetVideoSettings", data: { outputWidth: 1920, outputHeight: 1080, fpsNumerator: 30, fpsDenominator: 1 } },
      { kind: "SetProfileParameter", data: { parameterCategory: "SimpleOutput", parameterName: "VBitrate", parameterValue: "6000" } },
    ]);
    expect(obs.video.outputWidth).toBe(1920);
  });

  it("refuses a bitrate out of range before sending, and leaves the bitrates to OBS's advanced output", async () => {
    const obs = show();
    installBridge(obs.bridge());
    useObs.setState({ state: obsState() });
    const { unmount } = render(<ToolsPage />);
    fireEvent.change(await screen.findByLabelText("Video bitrate (kbps)"), { target: { value: "90" } });
    fireEvent.click(screen.getByRole("button", { name: "Save in OBS" }));
    expect(await screen.findByText(VIDEO_KBPS_BAD)).toBeTruthy();
    expect(obs.asked.filter((a) => a.kind.startsWith("Set"))).toEqual([]);
    unmount();
    obs.profile.set("Output/Mode", "Advanced");
    render(<ToolsPage />);
    const kbps = (await screen.findByLabelText("Video bitrate (kbps)")) as HTMLInputElement;
    expect(kbps.disabled).toBe(true);
    expect(screen.getByText(ADVANCED_OUTPUT)).toBeTruthy();
  });

  it("saves another change while OBS keeps a bitrate outside the range typed ones must be in", async () => {
    // OBS itself takes any bitrate: one set there (300 kbps) is the streamer's, not a typing slip.
    const obs = show();
    obs.profile.set("SimpleOutput/VBitrate", "300");
    installBridge(obs.bridge());
    useObs.setState({ state: obsState() });
    render(<ToolsPage />);
    expect(((await screen.findByLabelText("Video bitrate (kbps)")) as HTMLInputElement).value).toBe("300");
    fireEvent.change(screen.getByLabelText("Frames a second"), { target: { value: "60" } });
    fireEvent.click(screen.getByRole("button", { name: "Save in OBS" }));
    await waitFor(() => expect(screen.getByText("Saved in OBS.")).toBeTruthy());
    expect(screen.queryByText(VIDEO_KBPS_BAD)).toBeNull();
    expect(obs.asked.filter((a) => a.kind.startsWith("Set"))).toEqual([
      { kind: "SetVideoSettings", data: { outputWidth: 1280, outputHeight: 720, fpsNumerator: 60, fpsDenominator: 1 } },
    ]);
    expect(obs.profile.get("SimpleOutput/VBitrate")).toBe("300");
    // Typed, the same value is held to the range.
    fireEvent.change(screen.getByLabelText("Video bitrate (kbps)"), { target: { value: "400" } });
    fireEvent.click(screen.getByRole("button", { name: "Save in OBS" }));
    expect(await screen.findByText(VIDEO_KBPS_BAD)).toBeTruthy();
  });

  it("shows OBS's refusal unchanged", async () => {
    const obs = show();
    const b = obs.bridge();
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ToolsPage />);
    fireEvent.change(await screen.findByLabelText("Frames a second"), { target: { value: "60" } });
    b.on("obs_request", (a) =>
      a.kind === "SetVideoSettings"
        ? Promise.reject("OBS refused the request (code 500): Video settings cannot be changed while an output is active.")
        : obs.ask(a.kind as string, (a.data as Obj | null) ?? undefined),
    );
    fireEvent.click(screen.getByRole("button", { name: "Save in OBS" }));
    await waitFor(() =>
      expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain(
        "OBS refused the request (code 500): Video settings cannot be changed while an output is active.",
      ),
    );
  });
});
