// Reads the recorded chat answer with youtubei.js as the reference for the live parse
// bench: JSON text to parsed chat actions, the same work the C++ reader does. Prints one
// line: {"ns_per_answer": N, "items": M}.
import { readFileSync } from 'node:fs';
import { Parser } from 'youtubei.js';

const file = process.argv[2];
const iterations = Number(process.argv[3] ?? 300);
const text = readFileSync(file, 'utf8').replace('{{NEXT}}', 'chat.bench.1');
Parser.setParserErrorHandler(() => {});

function once() {
  const parsed = Parser.parseResponse(JSON.parse(text));
  const actions = parsed.continuation_contents?.actions ?? [];
  return actions.length;
}

let items = 0;
for (let i = 0; i < 50; i++) items = once();  // warm-up for the JIT
const start = process.hrtime.bigint();
for (let i = 0; i < iterations; i++) items = once();
const ns = Number(process.hrtime.bigint() - start) / iterations;
console.log(JSON.stringify({ ns_per_answer: ns, items }));
