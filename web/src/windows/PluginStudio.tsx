import { useEffect } from "react";
import { WindowBar } from "./WindowBar";

/** "/plugin-studio/": the node editor for plugins built from blocks. */
export function PluginStudio() {
  useEffect(() => {
    document.title = "Tessoray Node Editor";
  }, []);
  return (
    <div style={{ display: "grid", gridTemplateRows: "40px 1fr", height: "100%" }}>
      <WindowBar title="Tessoray Node Editor" maximize />
      <div className="content">
        <div className="placeholder">
          <p>The node editor for plugins built from blocks.</p>
          <p className="small">This screen isn't available in this version of Tessoray yet.</p>
        </div>
      </div>
    </div>
  );
}
