// Fails when a C++ source includes a header of a layer it must not see.
// The layers, lowest first: the shell core (no GTK); above it, side by side,
// the GTK backend and each command group, which see only the core and
// themselves; the program, which sees everything. The build gives each
// target only its own include folders; this check keeps a header that is
// reachable some other way (a relative path, a folder above) from crossing.
//
// Usage: node tools/check_layers.mjs [repository root]   (--graph prints the
// include graph between layers and exits 0)
import { readFileSync, readdirSync, existsSync, statSync } from 'node:fs';
import { join, dirname, relative, resolve } from 'node:path';

const root = resolve(process.argv.filter((a) => !a.startsWith('--'))[2] ?? join(import.meta.dirname, '..'));
const showGraph = process.argv.includes('--graph');

// The first matching prefix names a file's layer.
const layers = [
  ['shell/gtk/', 'shell_gtk'],
  ['shell/', 'shell_core'],
  ['groups/fs/', 'group_fs'],
  ['groups/http/', 'group_http'],
  ['groups/opener/', 'group_opener'],
  ['src/', 'program'],
];
const allowed = {
  shell_core: ['shell_core'],
  shell_gtk: ['shell_core', 'shell_gtk'],
  group_fs: ['shell_core', 'group_fs'],
  group_http: ['shell_core', 'group_http'],
  group_opener: ['shell_core', 'group_opener'],
  program: layers.map(([, name]) => name),
};

function layerOf(path) {
  return layers.find(([prefix]) => path.startsWith(prefix))?.[1];
}

function sources(folder) {
  const out = [];
  for (const entry of readdirSync(join(root, folder), { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) out.push(...sources(path));
    else if (/\.(cpp|hpp|h|c)$/.test(entry.name)) out.push(path);
  }
  return out;
}

// Every folder a quoted include may be found in, as the compiler would look:
// the including file's own folder first, then the repository root and each
// layer's include folder.
const includeFolders = ['', 'shell/include', 'shell'];
for (const group of readdirSync(join(root, 'groups'), { withFileTypes: true })) {
  if (!group.isDirectory()) continue;
  includeFolders.push(join('groups', group.name));
  if (existsSync(join(root, 'groups', group.name, 'include'))) includeFolders.push(join('groups', group.name, 'include'));
}
if (existsSync(join(root, 'groups/include'))) includeFolders.push('groups/include');

function resolveInclude(from, name) {
  for (const folder of [dirname(from), ...includeFolders]) {
    const candidate = join(folder, name);
    if (existsSync(join(root, candidate)) && statSync(join(root, candidate)).isFile())
      return relative(root, join(root, candidate));
  }
  return undefined;
}

const graph = new Map();
const crossings = [];
for (const file of ['shell', 'groups', 'src'].flatMap(sources)) {
  const from = layerOf(file);
  if (!from) continue;
  const lines = readFileSync(join(root, file), 'utf8').split('\n');
  lines.forEach((line, i) => {
    const match = /^\s*#\s*include\s+"([^"]+)"/.exec(line);
    if (!match) return;
    const target = resolveInclude(file, match[1]);
    const to = target && layerOf(target);
    if (!to) return;
    const edge = `${from} -> ${to}`;
    graph.set(edge, (graph.get(edge) ?? 0) + 1);
    if (!allowed[from].includes(to)) crossings.push(`${file}:${i + 1}: ${from} includes ${target} of ${to}`);
  });
}

if (showGraph) {
  for (const [edge, count] of [...graph].sort()) console.log(`${edge} (${count})`);
  process.exit(0);
}
if (crossings.length) {
  console.error('Includes that cross a layer upward or sideways:');
  for (const line of crossings) console.error(`  ${line}`);
  process.exit(1);
}
console.log('Layers: no include crosses upward or sideways.');
