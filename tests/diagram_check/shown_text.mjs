// Compares what the renderers show with what the tasks say. Each Mermaid
// file is rendered to SVG by the real Mermaid library in a DOM that jsdom
// provides; each d2 file has been rendered to SVG by the real d2 program
// (its SVG is named on the command line as `<file.d2>=<file.svg>`). The text
// of every drawn task is then read out of the SVG, as a browser would show
// it, and must start with the task's id and title as a person reads them
// (and a kanban card must show its assignee). The tasks come from the JSON
// file the unit tests keep beside the golden texts: `awkward-tasks.json` for
// the files whose names start with "awkward", `small-tasks.json` for the
// others. Exits 1 when any task is shown otherwise.
//
//   node shown_text.mjs <golden dir> <file.mmd>... <file.d2>=<file.svg>...
import { readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><html><body></body></html>', { pretendToBeVisual: true });
const win = dom.window;

// jsdom lays nothing out. Mermaid measures text and the mindmap's layout
// (cytoscape) sizes its container and draws on a canvas: each is given a
// plausible answer, which moves shapes but cannot change a character of the
// text the SVG holds.
const measured = (el) => ({ x: 0, y: 0, width: 8 * (el.textContent || '').length, height: 16 });
win.SVGElement.prototype.getBBox = function () { return measured(this); };
win.SVGElement.prototype.getComputedTextLength = function () { return measured(this).width; };
for (const name of ['clientWidth', 'clientHeight', 'offsetWidth', 'offsetHeight'])
  Object.defineProperty(win.HTMLElement.prototype, name, { get: () => 1000, configurable: true });
const computed = win.getComputedStyle.bind(win);
win.getComputedStyle = (el, pseudo) => {
  const style = computed(el, pseudo);
  return new Proxy(style, {
    get(target, name) {
      if (name === 'getPropertyValue') return (prop) => target.getPropertyValue(prop) || '0';
      const value = target[name];
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
};
const noop = () => {};
win.HTMLCanvasElement.prototype.getContext = function () {
  const canvas = this;
  return new Proxy({}, {
    get(target, name) {
      if (name === 'canvas') return canvas;
      if (name === 'measureText') return (s) => ({ width: 8 * String(s).length });
      return name in target ? target[name] : noop;
    },
    set(target, name, value) {
      target[name] = value;
      return true;
    },
  });
};
globalThis.window = win;
globalThis.document = win.document;
for (const name of ['Element', 'HTMLElement', 'SVGElement', 'Node', 'DOMParser', 'MutationObserver',
                    'CSSStyleSheet', 'XMLSerializer', 'getComputedStyle']) {
  if (!(name in globalThis)) globalThis[name] = win[name];
}

const { default: mermaid } = await import('mermaid');
mermaid.initialize({ startOnLoad: false, securityLevel: 'strict' });

// What both diagrams deliberately do not show as written: a control
// character (C0 but tab, DEL, C1) shows as a space, and a format character
// (general category Cf: bidi overrides, zero-width characters) not at all.
// Every other character of a title, the renderers' own syntax among them,
// must show exactly as it is written.
const asShown = (s) =>
  s.replace(/[\u0000-\u0008\u000a-\u001f\u007f-\u009f]/g, ' ').replace(/\p{Cf}/gu, '');

// The text of each drawn shape, as the page shows it.
function mermaidTexts(svg) {
  const holder = document.createElement('div');
  holder.innerHTML = svg;
  return [...holder.querySelectorAll('g.node')].map((g) => g.textContent);
}

function d2Texts(svg) {
  const doc = new win.DOMParser().parseFromString(svg, 'image/svg+xml');
  return [...doc.querySelectorAll('text')].map((t) => t.textContent);
}

let counter = 0;
async function shownTexts(file, svgFile) {
  if (svgFile) return d2Texts(readFileSync(svgFile, 'utf8'));
  const { svg } = await mermaid.render(`shown${++counter}`, readFileSync(file, 'utf8'));
  return mermaidTexts(svg);
}

const [goldenDir, ...files] = process.argv.slice(2);
const storeOf = (file) => (basename(file).startsWith('awkward') ? 'awkward' : 'small');
const tasksOf = (store) => JSON.parse(readFileSync(join(goldenDir, `${store}-tasks.json`), 'utf8'));

let failed = 0;
for (const arg of files) {
  const [file, svgFile] = arg.split('=');
  const source = readFileSync(file, 'utf8');
  const mermaidFile = !svgFile;
  const problems = [];
  let texts = [];
  try {
    texts = await shownTexts(file, svgFile);
  } catch (error) {
    problems.push(`not rendered: ${String(error.message ?? error).split('\n').join(' ')}`);
  }
  let checked = 0;
  for (const task of tasksOf(storeOf(file))) {
    // Only the tasks the diagram draws.
    if (!source.includes(`t${task.id}${mermaidFile ? '[' : ':'}`)) continue;
    checked += 1;
    const title = `${task.id} ${asShown(task.title)}`;
    const shown = texts.find((text) => text.startsWith(`${task.id} `));
    if (shown === undefined) {
      problems.push(`t${task.id} is not drawn`);
    } else if (!shown.startsWith(title)) {
      problems.push(`t${task.id} shows ${JSON.stringify(shown)}, not ${JSON.stringify(title)}`);
    } else if (mermaidFile && source.includes('kanban') && !shown.endsWith(asShown(task.assignee))) {
      problems.push(`t${task.id} shows ${JSON.stringify(shown)}, without ${JSON.stringify(task.assignee)}`);
    }
  }
  if (checked === 0) problems.push('no task of the store is drawn');
  if (problems.length === 0) {
    console.log(`shown ${file}: ${checked} task(s) as written`);
  } else {
    failed += 1;
    for (const problem of problems) console.log(`SHOWN FAIL ${file}: ${problem}`);
  }
}
process.exit(failed === 0 ? 0 : 1);
