import { useEffect } from "react";

export const THEME_KEY = "tyx.theme";
export type ThemeChoice = "light" | "dark" | "system";

/** Applies "tyx.theme" to the root element, as "/theme-init.js" does before the first paint. */
export function applyTheme(doc: Document = document): void {
  let choice: string | null = null;
  try {
    choice = window.localStorage.getItem(THEME_KEY);
  } catch {
    choice = null;
  }
  let dark = true;
  if (choice === "light") dark = false;
  else if (choice === "system") {
    try {
      dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch {
      dark = false;
    }
  }
  const root = doc.documentElement;
  root.classList.toggle("dark", dark);
  root.setAttribute("data-theme", dark ? "dark" : "light");
  root.style.colorScheme = dark ? "dark" : "light";
}

export function setTheme(choice: ThemeChoice): void {
  try {
    window.localStorage.setItem(THEME_KEY, choice);
  } catch {
    // the look still changes for this page
  }
  applyTheme();
}

export function readTheme(): ThemeChoice {
  try {
    const v = window.localStorage.getItem(THEME_KEY);
    return v === "light" || v === "system" ? v : "dark";
  } catch {
    return "dark";
  }
}

/** Follows a theme change made in another window and, with "system", the system preference. */
export function useThemeFollower(): void {
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === THEME_KEY) applyTheme();
    };
    window.addEventListener("storage", onStorage);
    let mq: MediaQueryList | null = null;
    const onPref = () => applyTheme();
    try {
      mq = window.matchMedia("(prefers-color-scheme: dark)");
      mq.addEventListener("change", onPref);
    } catch {
      mq = null;
    }
    return () => {
      window.removeEventListener("storage", onStorage);
      mq?.removeEventListener("change", onPref);
    };
  }, []);
}
