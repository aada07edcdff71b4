// The pages' folders as layers: a folder never reaches back into one that imports it, the shared
// layers import no screen, and the overlay host page (loaded by OBS, with no bridge) is built
// only from its own folder.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const src = resolve(__dirname);

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) sourceFiles(full, out);
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) out.push(full);
  }
  return out;
}

/** Each source file with the source files it imports, statically or on demand. */
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of sourceFiles(src)) {
    const text = readFileSync(file, "utf8");
    const deps: string[] = [];
    for (const m of text.matchAll(/(?:from\s+|import\s*\(\s*|import\s+)["'](\.[^"']+)["']/g)) {
      const base = resolve(dirname(file), m[1]);
      const found = [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts")].find((c) => existsSync(c) && statSync(c).isFile());
      if (found && /\.tsx?$/.test(found)) deps.push(found);
    }
    graph.set(file, deps);
  }
  return graph;
}

const folderOf = (file: string) => relative(src, dirname(file)).split("/")[0] || ".";

function folderGraph(graph: Map<string, string[]>): Map<string, Set<string>> {
  const folders = new Map<string, Set<string>>();
  for (const [file, deps] of graph) {
    const from = folderOf(file);
    if (!folders.has(from)) folders.set(from, new Set());
    for (const d of deps) if (folderOf(d) !== from) folders.get(from)!.add(folderOf(d));
  }
  return folders;
}

/** The folder loops: every path that leads from a folder back to itself. */
function loops(g: Map<string, Set<string>>): string[] {
  const found: string[] = [];
  const walk = (start: string, at: string, path: string[]) => {
    for (const next of g.get(at) ?? []) {
      if (next === start) found.push([...path, next].join(" → "));
      else if (!path.includes(next) && next > start) walk(start, next, [...path, next]);
    }
  };
  for (const f of g.keys()) walk(f, f, [f]);
  return found;
}

describe("folder structure", () => {
  const graph = importGraph();

  it("finds the imports it checks", () => {
    const frame = graph.get(join(src, "frame/Frame.tsx"))!;
    expect(frame.map((f) => relative(src, f))).toContain("overlays/frame.ts");
    const routes = graph.get(join(src, "frame/routes.tsx"))!;
    expect(routes.map((f) => relative(src, f))).toContain("settings/SettingsPage.tsx");
  });

  it("has no import loop between folders", () => {
    expect(loops(folderGraph(graph))).toEqual([]);
  });

  it.each([
    ["bridge", []],
    ["storage", ["bridge"]],
    ["app", ["bridge", "storage"]],
    ["ui", ["app", "bridge"]],
  ])("the shared layer %s imports only %j", (folder, allowed) => {
    const reached = [...(folderGraph(graph).get(folder) ?? [])];
    expect(reached.filter((f) => !allowed.includes(f))).toEqual([]);
  });

  it("the overlay host page is built from its own folder only", () => {
    const seen = new Set<string>();
    const visit = (f: string) => {
      if (seen.has(f)) return;
      seen.add(f);
      for (const d of graph.get(f) ?? []) visit(d);
    };
    visit(join(src, "overlay-host/main.tsx"));
    expect([...seen].filter((f) => folderOf(f) !== "overlay-host").map((f) => relative(src, f))).toEqual([]);
  });
});

describe("the loop finder", () => {
  it.each([
    [{ a: ["b"], b: ["c"], c: ["a"] }, ["a → b → c → a"]],
    [{ a: ["b"], b: ["a"] }, ["a → b → a"]],
    [{ a: ["b", "c"], b: ["c"], c: [] }, []],
  ])("in %j finds %j", (edges, expected) => {
    const g = new Map(Object.entries(edges).map(([k, v]) => [k, new Set(v as string[])]));
    expect(loops(g)).toEqual(expected);
  });
});
