// Lint: text from outside (device names, file names, messages, server errors) is only ever rendered as text.
// Fails on any way of handing markup to the page as HTML, or code to the page as text.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const ROOTS = ['src', 'e2e', 'index.html'];

const RULES = [
  [/\binnerHTML\b/, 'innerHTML'],
  [/\bouterHTML\b/, 'outerHTML'],
  [/\binsertAdjacentHTML\b/, 'insertAdjacentHTML'],
  [/\bdangerouslySetInnerHTML\b/, 'dangerouslySetInnerHTML'],
  [/\bcreateContextualFragment\b/, 'Range.createContextualFragment'],
  [/\bparseFromString\b/, 'DOMParser.parseFromString'],
  [/\bsetHTMLUnsafe\b|\bparseHTMLUnsafe\b/, 'setHTMLUnsafe/parseHTMLUnsafe'],
  [/\bdocument\s*\.\s*writeln?\s*\(/, 'document.write'],
  [/\bsrcdoc\b/, 'srcdoc'],
  [/(^|[^.\w])eval\s*\(/, 'eval'],
  [/\bnew\s+Function\s*\(/, 'new Function'],
  [/\bjavascript:/i, 'javascript: URL'],
];

function* files(path) {
  const info = statSync(path, { throwIfNoEntry: false });
  if (!info) return;
  if (info.isFile()) {
    if (/\.(ts|tsx|js|mjs|html)$/.test(path)) yield path;
    return;
  }
  for (const name of readdirSync(path)) {
    if (name === 'node_modules' || name === 'artefacts') continue;
    yield* files(join(path, name));
  }
}

const problems = [];
for (const root of ROOTS) {
  for (const file of files(join(web, root))) {
    const lines = readFileSync(file, 'utf8').split('\n');
    lines.forEach((line, i) => {
      for (const [pattern, what] of RULES) {
        if (pattern.test(line)) problems.push(`${relative(web, file)}:${i + 1}: ${what} is not allowed: ${line.trim()}`);
      }
    });
  }
}

if (problems.length) {
  console.error(problems.join('\n'));
  console.error(`\n${problems.length} place(s) render markup from text; render text nodes instead.`);
  process.exit(1);
}
console.log('html-injection check: clean');
