import { useEffect } from "react";
import { navigate } from "../app/router";

/** "/alerts/" is the alert box of the widgets page; it replaces itself so that Back skips it. */
export function AlertsRedirect() {
  useEffect(() => navigate("/widgets/?w=alert", { replace: true }), []);
  return null;
}
