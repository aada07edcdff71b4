// Matching chat text against what a streamer typed. No user-written regular expressions run on
// chat: a flood of long lines must never stall the page, so every matcher here is linear or
// (wildcards) bounded by text length times pattern length.

export type MatchMode = "contains" | "startsWith" | "wildcard";

const fold = (s: string) => s.toLocaleLowerCase();

/**
 * Wildcard match over the whole text: "*" is any run of characters, "?" one character, case
 * ignored. Greedy with a single remembered star, so a pattern of many stars can't backtrack
 * exponentially.
 */
export function wildcardMatch(pattern: string, text: string): boolean {
  const p = [...fold(pattern)];
  const t = [...fold(text)];
  let pi = 0;
  let ti = 0;
  let star = -1;
  let mark = 0;
  while (ti < t.length) {
    if (pi < p.length && (p[pi] === "?" || p[pi] === t[ti])) {
      pi++;
      ti++;
    } else if (pi < p.length && p[pi] === "*") {
      star = pi++;
      mark = ti;
    } else if (star >= 0) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.length && p[pi] === "*") pi++;
  return pi === p.length;
}

/** Whether a chat line matches a keyword rule; an empty pattern matches nothing. */
export function textMatches(mode: MatchMode, pattern: string, text: string): boolean {
  const want = pattern.trim();
  if (!want) return false;
  switch (mode) {
    case "contains":
      return fold(text).includes(fold(want));
    case "startsWith":
      return fold(text.trimStart()).startsWith(fold(want));
    case "wildcard":
      return wildcardMatch(want, text.trim());
  }
}

/**
 * A chat command: the line's first word equals the command (case ignored, the leading "!" the
 * streamer may leave out is added); the rest, split on spaces, are its arguments. Null when the
 * line isn't that command.
 */
export function parseCommand(command: string, text: string): string[] | null {
  let want = command.trim();
  if (!want) return null;
  if (!want.startsWith("!")) want = "!" + want;
  const words = text.trim().split(/\s+/);
  if (fold(words[0] ?? "") !== fold(want)) return null;
  return words.slice(1).filter((w) => w.length > 0);
}
