import type { ReactNode } from "react";

/**
 * A panel of one screen: a heading with its line and its buttons on the right, then the content.
 * Every screen builds its sections from it, so they share one look.
 */
export function Card(props: {
  title?: ReactNode;
  /** Heading level of the title (2 unless the card sits under another section). */
  level?: 2 | 3;
  /** A line under the title. */
  line?: ReactNode;
  actions?: ReactNode;
  className?: string;
  children?: ReactNode;
  busy?: boolean;
  /** Marks the element for tests and scripts (data-card). */
  name?: string;
}) {
  const H = props.level === 3 ? "h3" : "h2";
  const head = props.title !== undefined || props.actions !== undefined;
  return (
    <section className={"card" + (props.className ? " " + props.className : "")} aria-busy={props.busy || undefined} data-card={props.name}>
      {head ? (
        <div className="card-header">
          <div className="grow">
            {props.title !== undefined ? <H>{props.title}</H> : null}
            {props.line !== undefined ? <div className="muted small">{props.line}</div> : null}
          </div>
          {props.actions !== undefined ? <div className="actions">{props.actions}</div> : null}
        </div>
      ) : null}
      {props.children}
    </section>
  );
}
