import "./splash.css";
import { startSplash } from "./splash";

startSplash(document, window.tessoray ?? null, {
  now: () => Date.now(),
  setInterval: (f, ms) => window.setInterval(f, ms),
});
