// The entry of every window's pages but the overlay host's: the start gate picks what to show.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./ui/styles.css";
import { BootGate } from "./frame/BootGate";
import { SelectLists } from "./ui/SelectLists";
import { installHistoryListener, useRouter } from "./app/router";

installHistoryListener();
const path = useRouter.getState().path;

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BootGate path={path} />
    <SelectLists />
  </StrictMode>,
);
