import type { ReactNode } from "react";
import * as T from "@radix-ui/react-tabs";

/**
 * Tabs: the list marks the chosen one, arrows move between them, and only the chosen panel is
 * shown. The caller keeps which is chosen (the settings page keeps it in the address).
 */
export function Tabs(props: {
  label: string;
  tabs: ReadonlyArray<{ id: string; label: ReactNode }>;
  value: string;
  onChange: (id: string) => void;
  children: ReactNode;
  className?: string;
}) {
  return (
    <T.Root value={props.value} onValueChange={props.onChange} className={"tabs-root" + (props.className ? " " + props.className : "")}>
      <T.List className="tabs" aria-label={props.label}>
        {props.tabs.map((t) => (
          // A click chooses too: the primitive listens to the pointer going down, which a
          // script's or an assistive tool's click doesn't send.
          <T.Trigger key={t.id} value={t.id} onClick={() => t.id !== props.value && props.onChange(t.id)}>
            {t.label}
          </T.Trigger>
        ))}
      </T.List>
      <T.Content value={props.value} className="tab-panel">
        {props.children}
      </T.Content>
    </T.Root>
  );
}
