// A colour field the keyboard reaches: the web view leaves a native colour field out of Tab's
// round whatever its tabindex says, so a button showing the colour stands in front of it and
// opens the system's colour chooser through it.
import { useRef } from "react";
import type { ControlProps } from "./FormField";

export function ColourInput(props: ControlProps & { value: string; onChange: (colour: string) => void }) {
  const { value, onChange, ...control } = props;
  const picker = useRef<HTMLInputElement>(null);
  return (
    <span className="colour-input">
      <button type="button" {...control} className="colour-button" onClick={() => picker.current?.click()}>
        <span className="colour-swatch" style={{ background: value }} aria-hidden="true" />
        <span className="colour-value">{value.toUpperCase()}</span>
      </button>
      <input ref={picker} type="color" tabIndex={-1} aria-hidden="true" className="colour-picker" value={value.toLowerCase()}
        onChange={(e) => onChange(e.target.value)} />
    </span>
  );
}
