// Every cloud path the pages can ask for is one the cloud service has. The paths are read from the
// pages' sources as the compiler sees them: string literals, templates and sums that hold
// "/api/v1/", with the constants they are built from, `withQuery`'s keys as the query, and every
// part only known at run time (an id, an encoded name) as a placeholder. A path built wholly at run
// time can't be checked and fails too, so each one stays readable here. Every path of the cloud's
// list is one some page asks for: a path no page uses fails as well.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

/** The cloud service's paths under "/api/v1/": "{}" is one segment of the caller's, with the query keys each takes. */
const CLOUD_PATHS: ReadonlyArray<[string, readonly string[] | "any"]> = [
  ["me", []], ["feedback", []],
  ["inventory", ["kind", "cursor", "limit"]], ["inventory/{}", []],
  ["market", ["kind", "category", "q", "offset", "limit"]], ["market/{}/preview", []],
  ["catalog/overlays", ["category", "q", "offset", "limit"]], ["overlays/fork", []], ["assets/{}/content", []],
  ["plugins", []], ["plugins/mine", []], ["plugins/{}", []],
  ["integrations/youtube", []], ["integrations/youtube/start", []], ["integrations/youtube/channels", ["channelId"]],
  ["youtube/quota", ["fresh"]], ["youtube/broadcasts", ["fresh"]], ["youtube/broadcasts/{}", []], ["youtube/videos", ["fresh"]],
  ["youtube/chat", []], ["youtube/chat/{}", []], ["youtube/polls", []], ["youtube/polls/end", []],
  ["youtube/bans", []], ["youtube/bans/{}", []], ["youtube/health", ["fresh"]], ["youtube/stats", ["video", "fresh"]],
  ["sync", ["data"]], ["sounds", "any"], ["sounds/categories", []],
  ["ai", []], ["ai/enable", []], ["ai/jobs", []], ["ai/jobs/{}", []], ["ai/jobs/{}/cancel", []], ["ai/live", []], ["ai/history", ["limit"]],
  ["discord", []], ["discord/send", []], ["discord/start", []],
  ["oauth/connections", []], ["oauth/{}", []], ["oauth/{}/start", []], ["oauth/attempts/{}", []],
  ["donations/kofi", []], ["donations", ["after"]],
  ["rates", []], ["fx/latest", ["base"]], ["fx/history", ["base", "symbols", "days"]],
];

/**
 * Paths the pages hand to a core command that downloads them itself (`sound_preview`,
 * `sound_download` take the catalogue sound's address), not cloud requests of the pages.
 */
const DOWNLOADS: readonly string[] = ["sounds/{}/audio"];

const PREFIX = "/api/v1/";
const HOLE = "\u0000";

export interface FoundPath { file: string; line: number; path: string; query: string[] }

/** The cloud paths one source text can build. */
export function cloudPathsIn(file: string, text: string): FoundPath[] {
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const consts = new Map<string, ts.Expression>();
  const collect = (n: ts.Node) => {
    if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name) && n.initializer && ts.isVariableDeclarationList(n.parent) &&
        (n.parent.flags & ts.NodeFlags.Const) !== 0)
      consts.set(n.name.text, n.initializer);
    ts.forEachChild(n, collect);
  };
  collect(sf);

  const evaluate = (e: ts.Node, depth = 0): string => {
    if (depth > 20) return HOLE;
    if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) return e.text;
    if (ts.isParenthesizedExpression(e) || ts.isAsExpression(e)) return evaluate(e.expression, depth + 1);
    if (ts.isTemplateExpression(e))
      return e.head.text + e.templateSpans.map((s) => evaluate(s.expression, depth + 1) + s.literal.text).join("");
    if (ts.isBinaryExpression(e) && e.operatorToken.kind === ts.SyntaxKind.PlusToken)
      return evaluate(e.left, depth + 1) + evaluate(e.right, depth + 1);
    if (ts.isIdentifier(e) && consts.has(e.text)) return evaluate(consts.get(e.text)!, depth + 1);
    if (ts.isCallExpression(e) && ts.isIdentifier(e.expression) && e.expression.text === "withQuery" && e.arguments.length >= 1) {
      const params = e.arguments[1];
      const keys = params && ts.isObjectLiteralExpression(params)
        ? params.properties.map((p) => (p.name && (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name)) ? p.name.text : HOLE))
        : [HOLE];
      const base = evaluate(e.arguments[0], depth + 1);
      return keys.length ? base + (base.includes("?") ? "&" : "?") + keys.map((k) => `${k}=${HOLE}`).join("&") : base;
    }
    return HOLE;
  };
  // A part of a bigger string, which is evaluated whole instead.
  const insideString = (n: ts.Node): boolean => {
    const p = n.parent;
    if (!p) return false;
    if (ts.isTemplateSpan(p) || ts.isParenthesizedExpression(p) || ts.isAsExpression(p)) return true;
    if (ts.isBinaryExpression(p) && p.operatorToken.kind === ts.SyntaxKind.PlusToken) return true;
    return ts.isCallExpression(p) && ts.isIdentifier(p.expression) && p.expression.text === "withQuery" && p.arguments[0] === n;
  };
  const isConstInit = (n: ts.Node) => ts.isVariableDeclaration(n.parent) && n.parent.initializer === n && consts.get((n.parent.name as ts.Identifier).text) === n;

  const found: FoundPath[] = [];
  const visit = (n: ts.Node) => {
    const candidate = ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n) || ts.isTemplateExpression(n) ||
      (ts.isBinaryExpression(n) && n.operatorToken.kind === ts.SyntaxKind.PlusToken) ||
      (ts.isIdentifier(n) && consts.has(n.text) && !ts.isVariableDeclaration(n.parent)) ||
      (ts.isCallExpression(n) && ts.isIdentifier(n.expression) && n.expression.text === "withQuery");
    if (candidate && !insideString(n) && !isConstInit(n) && !ts.isImportDeclaration(n.parent) && !ts.isExportDeclaration(n.parent)) {
      const value = evaluate(n);
      const at = value.indexOf(PREFIX);
      if (at >= 0) {
        const [path, query = ""] = value.slice(at + PREFIX.length).split("?", 2);
        found.push({
          file, line: sf.getLineAndCharacterOfPosition(n.getStart()).line + 1,
          path: path.split("/").map((seg) => (seg.includes(HOLE) ? "{}" : seg)).join("/"),
          query: query ? query.split("&").map((kv) => kv.split("=")[0]).map((k) => (k.includes(HOLE) ? "{}" : k)) : [],
        });
        return;
      }
    }
    ts.forEachChild(n, visit);
  };
  visit(sf);
  return found;
}

function matches(pattern: string, path: string): boolean {
  const p = pattern.split("/"), s = path.split("/");
  return p.length === s.length && p.every((seg, i) => seg === "{}" || seg === s[i]);
}
/** The cloud's entry for a path: of those that fit, the one with the most fixed segments ("oauth/connections" before "oauth/{}"). */
function entryOf(path: string): (typeof CLOUD_PATHS)[number] | undefined {
  const fixed = (p: string) => p.split("/").filter((x) => x !== "{}").length;
  return CLOUD_PATHS.filter(([p]) => matches(p, path)).sort((a, b) => fixed(b[0]) - fixed(a[0]))[0];
}

/** What is wrong with one path the pages build: null when it is one of the cloud's. */
export function judge(f: FoundPath): string | null {
  if (DOWNLOADS.includes(f.path)) return null;
  const entry = entryOf(f.path);
  if (!entry) return `${f.file}:${f.line}: "/api/v1/${f.path}" isn't one of the cloud's paths`;
  const [pattern, keys] = entry;
  const bad = keys === "any" ? [] : f.query.filter((k) => !keys.includes(k));
  return bad.length ? `${f.file}:${f.line}: "/api/v1/${pattern}" takes no query "${bad.join('", "')}"` : null;
}

const src = resolve(__dirname);
function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) {
      if (name !== "testing") sources(full, out);
    } else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) out.push(full);
  }
  return out;
}

describe("reading cloud paths from a source", () => {
  it("follows constants, templates, sums and withQuery's keys, and flags paths the cloud hasn't", () => {
    const text = `
      import { apiRequest, withQuery } from "../bridge/api";
      const YT = "/api/v1/youtube";
      const KOFI = "/api/v1/donations/kofi";
      export const a = () => apiRequest("GET", \`\${YT}/stats\`);
      export const b = (id: string) => apiRequest("DELETE", "/api/v1/inventory/" + encodeURIComponent(id));
      export const c = (after: string) => apiRequest("GET", withQuery("/api/v1/donations", { after, limit: 5 }));
      export const d = () => apiRequest("GET", KOFI);
      export const e = (p: string) => apiRequest("POST", \`/api/v1/oauth/\${p}/scopes\`);
      export const f = () => apiRequest("POST", "/api/v1/discord/messages");
      export const g = (path: string) => apiRequest("GET", \`/api/v1/\${path}\`);
      export const h = (n: number) => apiRequest("GET", "/api/v1/ai/history?limit=" + n);`;
    const found = cloudPathsIn("fixture.ts", text);
    expect(found.map((f) => [f.path, f.query])).toEqual([
      ["youtube/stats", []], ["inventory/{}", []], ["donations", ["after", "limit"]], ["donations/kofi", []],
      ["oauth/{}/scopes", []], ["discord/messages", []], ["{}", []], ["ai/history", ["limit"]],
    ]);
    expect(found.map(judge)).toEqual([
      null, null, 'fixture.ts:7: "/api/v1/donations" takes no query "limit"', null,
      'fixture.ts:9: "/api/v1/oauth/{}/scopes" isn\'t one of the cloud\'s paths',
      'fixture.ts:10: "/api/v1/discord/messages" isn\'t one of the cloud\'s paths',
      'fixture.ts:11: "/api/v1/{}" isn\'t one of the cloud\'s paths',
      null,
    ]);
  });
});

describe("the pages' cloud paths", () => {
  const found = sources(src).flatMap((file) => cloudPathsIn(relative(src, file), readFileSync(file, "utf8")));

  it("are all the cloud's own", () => {
    // The reader sees the pages' requests at all: the profile is asked for by every signed-in start.
    expect(found.some((f) => f.path === "me")).toBe(true);
    expect(found.map(judge).filter(Boolean)).toEqual([]);
  });

  it("leave none of the cloud's paths unused", () => {
    const used = new Set(found.map((f) => entryOf(f.path)?.[0]));
    const unused = CLOUD_PATHS.map(([p]) => p).filter((p) => !used.has(p));
    expect(unused).toEqual([]);
  });
});
