import type { ReactNode } from "react";
import { CircleAlert, Inbox, type LucideIcon } from "./icons";

/**
 * What a list or a panel shows when it has nothing, or when what it shows couldn't be had: one
 * icon, one sentence, and what the user can do about it.
 */
export function EmptyState(props: {
  title: string;
  children?: ReactNode;
  action?: ReactNode;
  icon?: LucideIcon;
  /** A failure: read out at once, drawn in the warning colour. */
  error?: boolean;
}) {
  const Icon = props.icon ?? (props.error ? CircleAlert : Inbox);
  return (
    <div className={"empty-state" + (props.error ? " error" : "")} role={props.error ? "alert" : undefined}>
      <Icon aria-hidden="true" className="empty-icon" size={28} strokeWidth={1.75} />
      <p className="empty-title">{props.title}</p>
      {props.children ? <div className="muted small">{props.children}</div> : null}
      {props.action ? <div className="actions">{props.action}</div> : null}
    </div>
  );
}
