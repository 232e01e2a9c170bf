// Fails when a C++ source includes a header of a layer it must not see.
// The layers, lowest first: the shell core (no GTK); the owners of GLib
// pointers on it; above them, side by side, the GTK backend and each command
// group, which see only those two and themselves; the program, which sees
// everything. The build gives each
// target only its own include folders; this check keeps a header that is
// reachable some other way (a relative path, a folder above) from crossing.
// Across layers only a layer's public headers (those in its include/ folder)
// may be included; the rest are its own.
//
// Usage: node tools/check_layers.mjs [repository root]   (--graph prints the
// include graph between layers and exits 0)
import { readFileSync, readdirSync, existsSync, statSync } from 'node:fs';
import { join, dirname, relative, resolve } from 'node:path';

const root = resolve(process.argv.filter((a) => !a.startsWith('--'))[2] ?? join(import.meta.dirname, '..'));
const showGraph = process.argv.includes('--graph');

function folders(parent) {
  return readdirSync(join(root, parent), { withFileTypes: true })
    .filter((entry) => entry.isDirectory())
    .map((entry) => entry.name)
    .sort();
}

// The first matching prefix names a file's layer; `include` is the folder of
// its public headers. Every folder in groups/ is a group of its own.
const groups = folders('groups');
const layers = [
  { prefix: 'shell/gtk/', name: 'shell_gtk', include: 'shell/gtk/include/' },
  { prefix: 'shell/glib/', name: 'shell_glib', include: 'shell/glib/include/' },
  { prefix: 'shell/', name: 'shell_core', include: 'shell/include/' },
  ...groups.map((group) => ({ prefix: `groups/${group}/`, name: `group_${group}`, include: `groups/${group}/include/` })),
  { prefix: 'src/', name: 'program' },
];
const below = {
  shell_core: [],
  shell_glib: ['shell_core'],
  shell_gtk: ['shell_core', 'shell_glib'],
  ...Object.fromEntries(groups.map((group) => [`group_${group}`, ['shell_core', 'shell_glib']])),
  program: layers.map(({ name }) => name),
};

function layerOf(path) {
  return layers.find(({ prefix }) => path.startsWith(prefix));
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

// Every folder an include may be found in, as the compiler would look: for a
// quoted one the including file's own folder first, then the repository root,
// each layer's include folder and each group's own folder.
const includeFolders = ['', ...layers.filter((layer) => layer.include).map((layer) => layer.include)];
for (const group of groups) includeFolders.push(`groups/${group}`);

function resolveInclude(from, name, quoted) {
  for (const folder of quoted ? [dirname(from), ...includeFolders] : includeFolders) {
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
    const match = /^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)/.exec(line);
    if (!match) return;
    const target = resolveInclude(file, match[1] ?? match[2], match[1] !== undefined);
    const to = target && layerOf(target);
    if (!to) return;
    const edge = `${from.name} -> ${to.name}`;
    graph.set(edge, (graph.get(edge) ?? 0) + 1);
    const where = `${file}:${i + 1}: ${from.name} includes ${target}`;
    if (to !== from && !below[from.name].includes(to.name)) crossings.push(`${where} of ${to.name}`);
    else if (to !== from && !target.startsWith(to.include)) crossings.push(`${where}, a private header of ${to.name}`);
  });
}

if (showGraph) {
  for (const [edge, count] of [...graph].sort()) console.log(`${edge} (${count})`);
  process.exit(0);
}
if (crossings.length) {
  console.error('Includes that cross a layer upward or sideways, or reach past its public headers:');
  for (const line of crossings) console.error(`  ${line}`);
  process.exit(1);
}
console.log('Layers: no include crosses upward or sideways.');
