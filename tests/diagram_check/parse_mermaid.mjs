// Parses each Mermaid file named on the command line with the real Mermaid
// library, in a DOM that jsdom provides (no browser), and prints what would
// be drawn: every node's id and label, so a label cut short by Markdown or
// HTML handling shows. Exits 1 when any file fails to parse.
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><html><body></body></html>', { pretendToBeVisual: true });
globalThis.window = dom.window;
globalThis.document = dom.window.document;
for (const name of ['Element', 'HTMLElement', 'Node', 'DOMParser', 'MutationObserver']) {
  if (!(name in globalThis)) globalThis[name] = dom.window[name];
}

const { default: mermaid } = await import('mermaid');
mermaid.initialize({ startOnLoad: false, securityLevel: 'strict' });

function shownNodes(diagram) {
  const db = diagram?.db;
  const out = [];
  const visit = (node) => {
    if (!node) return;
    out.push(`${node.nodeId ?? node.id}: ${node.descr ?? node.label ?? ''}`);
    for (const child of node.children ?? []) visit(child);
  };
  if (db?.getMindmap) visit(db.getMindmap());
  else if (db?.getData) for (const node of db.getData().nodes ?? []) out.push(`${node.id}: ${node.label ?? ''}`);
  return out;
}

let failed = 0;
for (const file of process.argv.slice(2)) {
  const text = readFileSync(file, 'utf8');
  try {
    await mermaid.parse(text);
    console.log(`ok    ${file}`);
    try {
      const diagram = await mermaid.mermaidAPI.getDiagramFromText(text);
      for (const line of shownNodes(diagram)) console.log(`        ${line}`);
    } catch (error) {
      console.log(`        (nodes not listed: ${error.message})`);
    }
  } catch (error) {
    failed += 1;
    console.log(`FAIL  ${file}: ${String(error.message ?? error).split('\n').join(' ')}`);
  }
}
process.exit(failed === 0 ? 0 : 1);
