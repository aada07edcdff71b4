import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./ui/styles.css";
import "./live/live.css";
import { BootGate } from "./app/BootGate";
import { installHistoryListener, useRouter } from "./app/router";
import { SecondaryWindow } from "./windows/SecondaryWindow";

installHistoryListener();
const path = useRouter.getState().path;

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BootGate path={path}>
      <SecondaryWindow path={path} />
    </BootGate>
  </StrictMode>,
);
