import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { toast, useToasts } from "../app/toasts";
import { ColourInput, Confirm, Dialog, EmptyState, Field, Toasts, formatBytes } from ".";

afterEach(() => {
  cleanup();
  useToasts.setState({ toasts: [] });
});

describe("sizes", () => {
  it.each([
    [0, "0 B"], [198.5215244792286, "199 B"], [1023.4, "1023 B"], [1023.6, "1.0 KB"], [1536, "1.5 KB"],
    [257 * 1024 * 1024, "257 MB"], [-1, "—"], [Number.NaN, "—"],
  ])("%s bytes read %s", (n, shown) => {
    expect(formatBytes(n)).toBe(shown);
  });
});

describe("colour field", () => {
  it("is a labelled button in Tab's round that opens the chooser, whose pick comes back", () => {
    const picked: string[] = [];
    render(<Field label="Colour">{(c) => <ColourInput {...c} value="#ff8800" onChange={(v) => picked.push(v)} />}</Field>);
    const button = screen.getByRole("button", { name: /Colour/ });
    expect(button.tabIndex).toBe(0);
    expect(button.textContent).toBe("#FF8800");
    const chooser = document.querySelector<HTMLInputElement>("input[type=color]")!;
    // The chooser's own field is out of Tab's way and out of the accessibility tree.
    expect(chooser.tabIndex).toBe(-1);
    expect(chooser.getAttribute("aria-hidden")).toBe("true");
    const opened = vi.spyOn(chooser, "click");
    fireEvent.click(button);
    expect(opened).toHaveBeenCalledTimes(1);
    fireEvent.change(chooser, { target: { value: "#00aa11" } });
    expect(picked).toEqual(["#00aa11"]);
  });
});

describe("form field", () => {
  it.each([
    [null, undefined, undefined],
    ["Enter the address OBS is at.", "true", "error"],
  ])("error %j: the label names the control, aria-invalid %s, described by the %s", (error, invalid, describedBy) => {
    render(
      <Field label="Address" error={error} hint="Like 127.0.0.1.">
        {(c) => <input {...c} />}
      </Field>,
    );
    const input = screen.getByLabelText("Address");
    expect(input.getAttribute("aria-invalid") ?? undefined).toBe(invalid);
    const described = (input.getAttribute("aria-describedby") ?? "").split(" ").map((id) => document.getElementById(id)!.textContent);
    expect(described[0]).toBe("Like 127.0.0.1.");
    if (describedBy) expect(described[1]).toBe(error);
    else expect(described).toHaveLength(1);
  });
});

describe("dialogs", () => {
  it.each([
    [false, 1],
    [true, 0],
  ])("Escape closes a dialog unless it is busy (busy %s: %s closes)", (busy, closes) => {
    const onClose = vi.fn();
    render(
      <Dialog title="Pack" onClose={onClose} busy={busy}>
        <button>Inside</button>
      </Dialog>,
    );
    fireEvent.keyDown(screen.getByRole("dialog", { name: "Pack" }), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(closes);
  });

  it("a confirmation puts the focus on Cancel, says what happens, and runs only on its own button", () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(
      <Confirm title="Remove it?" confirm="Remove" danger onConfirm={onConfirm} onCancel={onCancel}>
        <p>It goes for good.</p>
      </Confirm>,
    );
    const dialog = screen.getByRole("alertdialog", { name: "Remove it?" });
    expect(document.getElementById(dialog.getAttribute("aria-describedby")!)!.textContent).toBe("It goes for good.");
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it("a busy confirmation keeps both buttons waiting and shows its note", () => {
    render(<Confirm title="Clear?" confirm="Clear" busy note={{ text: "Clearing failed.", error: true }} onConfirm={() => {}} onCancel={() => {}} />);
    expect((screen.getByRole("button", { name: "Clear" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("status").textContent).toBe("Clearing failed.");
  });
});

describe("toasts and empty states", () => {
  it("keeps at most four toasts, the newest last, and Close takes one away", () => {
    render(<Toasts />);
    act(() => {
      for (const t of ["one", "two", "three", "four", "five"]) toast(t);
    });
    expect(useToasts.getState().toasts.map((t) => t.text)).toEqual(["two", "three", "four", "five"]);
    expect(screen.getByText("five")).toBeTruthy();
    act(() => fireEvent.click(screen.getAllByRole("button", { name: "Dismiss" })[0]));
    expect(useToasts.getState().toasts.map((t) => t.text)).toEqual(["three", "four", "five"]);
  });

  it.each([
    [false, null],
    [true, "alert"],
  ])("an empty state that is a failure (%s) is announced (%s)", (error, role) => {
    const { container } = render(<EmptyState title="Nothing here." error={error} />);
    expect(container.firstElementChild!.getAttribute("role")).toBe(role);
    expect(container.querySelector("svg")).not.toBeNull();
  });
});
