// Entry of the overlay host page: no bridge, no app state; just the page and its socket.
import { createRoot } from "react-dom/client";
import "./host.css";
import { HostPage } from "./HostPage";

createRoot(document.getElementById("root")!).render(<HostPage />);
