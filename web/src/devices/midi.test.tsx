import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { MidiCard, readMidiPorts } from "./MidiCard";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

afterEach(() => {
  cleanup();
  installBridge(undefined);
});

const list = (name: string) => Array.from(document.querySelectorAll(`[data-midi=${name}] li`)).map((l) => l.textContent);

describe("MIDI ports", () => {
  it("lists the inputs and outputs and whether plugins listen, and reads them again on Refresh", async () => {
    let ports: unknown = { inputs: ["Pad Controller Keys:out"], outputs: ["Pad Controller:in", "Synth:in"], listening: false };
    const b = new FakeBridge().on("midi_devices", () => ports);
    installBridge(b);
    render(<MidiCard />);
    await act(() => settle(20));
    expect(list("inputs")).toEqual(["Pad Controller Keys:out"]);
    expect(list("outputs")).toEqual(["Pad Controller:in", "Synth:in"]);
    expect(document.querySelector("[data-midi-listening]")?.textContent).toBe("No plugin is listening.");

    ports = { inputs: [], outputs: ["Synth:in"], listening: true };
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await act(() => settle(20));
    expect(list("inputs")).toEqual([]);
    expect(screen.getByText("No MIDI inputs.")).toBeTruthy();
    expect(list("outputs")).toEqual(["Synth:in"]);
    expect(document.querySelector("[data-midi-listening]")?.textContent).toBe("Plugins are listening to the inputs.");
    expect(b.called("midi_devices")).toHaveLength(2);
  });

  it("shows the core's sentence when the ports can't be read", async () => {
    installBridge(new FakeBridge().fail("midi_devices", "Devices aren't ready yet."));
    render(<MidiCard />);
    await act(() => settle(20));
    expect(screen.getByRole("alert").textContent).toBe("Devices aren't ready yet.");
  });

  it("reads only names from what the core answers", () => {
    expect(readMidiPorts({ inputs: ["A", 3, null], outputs: "B", listening: "yes" })).toEqual({ inputs: ["A"], outputs: [], listening: false });
    expect(readMidiPorts(null)).toEqual({ inputs: [], outputs: [], listening: false });
  });
});
