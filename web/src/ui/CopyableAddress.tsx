import { useEffect, useState } from "react";
import { copyText } from "./clipboard";
import { Check, Copy } from "./icons";

export const COPIED = "Copied";
export const COPY_FAILED = "Couldn't copy it. Select the address and copy it yourself.";

/**
 * An address to take elsewhere (a browser source, a sign-in page): shown whole and selectable,
 * with a Copy button that says when it worked and what to do when it didn't.
 */
export function CopyableAddress(props: { address: string; label: string; name?: string }) {
  const [state, setState] = useState<"idle" | "copied" | "failed">("idle");
  useEffect(() => setState("idle"), [props.address]);
  useEffect(() => {
    if (state !== "copied") return;
    const t = window.setTimeout(() => setState("idle"), 2000);
    return () => window.clearTimeout(t);
  }, [state]);
  const copy = () => copyText(props.address).then(() => setState("copied"), () => setState("failed"));
  return (
    <div className="copyable" data-copyable={props.name}>
      <div className="copyable-row">
        <input className="copyable-text" readOnly value={props.address} aria-label={props.label} onFocus={(e) => e.currentTarget.select()} />
        <button type="button" onClick={() => void copy()} aria-live="polite">
          {state === "copied" ? <Check aria-hidden="true" size={16} /> : <Copy aria-hidden="true" size={16} />}
          <span>{state === "copied" ? COPIED : "Copy"}</span>
        </button>
      </div>
      {state === "failed" ? (
        <p className="error-text small" role="alert">
          {COPY_FAILED}
        </p>
      ) : null}
    </div>
  );
}
