import type { ReactNode } from "react";

/**
 * A line that says how something went (a failure under a form, a note after a button): the live
 * region is always there for screen readers, but it takes no room while it has nothing to say,
 * so an empty one never leaves a band in a card.
 */
export function StatusLine(props: { children?: ReactNode; error?: boolean; role?: "status" | "alert"; className?: string }) {
  const text = props.children === "" || props.children === null || props.children === undefined || props.children === false ? null : props.children;
  return (
    <p className={"status-line small" + (props.error ? " error-text" : "") + (props.className ? " " + props.className : "")} role={props.role ?? "status"}>
      {text}
    </p>
  );
}
