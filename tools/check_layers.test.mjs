// The layer check against a small tree: each case plants one include and
// expects the check to pass or fail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, appendFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

const script = join(import.meta.dirname, 'check_layers.mjs');

const tree = {
  'shell/include/shell/core.hpp': '#pragma once\n#include <string>\n',
  'shell/src/core.cpp': '#include "shell/core.hpp"\n',
  'shell/glib/include/shell/glib_ptr.hpp': '#pragma once\n#include "shell/core.hpp"\n',
  'shell/gtk/include/shell/gtk/backend.hpp': '#pragma once\n#include "shell/core.hpp"\n',
  'shell/gtk/private.hpp': '#pragma once\n',
  'shell/gtk/backend.cpp': '#include "shell/gtk/backend.hpp"\n#include "private.hpp"\n',
  'groups/fs/include/groups/fs/fs_group.hpp': '#pragma once\n#include "shell/core.hpp"\n',
  'groups/fs/atomic.hpp': '#pragma once\n',
  'groups/fs/fs_group.cpp': '#include "groups/fs/fs_group.hpp"\n#include "atomic.hpp"\n',
  'groups/http/include/groups/http/http_group.hpp': '#pragma once\n',
  'groups/http/engine.hpp': '#pragma once\n',
  'groups/http/http_group.cpp': '#include "groups/http/http_group.hpp"\n#include "engine.hpp"\n',
  'src/lib.hpp': '#pragma once\n',
  'src/lib.cpp': '#include "groups/fs/fs_group.hpp"\n#include "shell/gtk/backend.hpp"\n',
};

const cases = [
  { name: 'the tree as it is', file: 'src/lib.cpp', line: '', passes: true },
  { name: 'a group on the core', file: 'groups/http/http_group.cpp', line: '#include "shell/core.hpp"', passes: true },
  { name: 'a group on the GLib owners', file: 'groups/http/http_group.cpp', line: '#include "shell/glib_ptr.hpp"', passes: true },
  { name: 'the core on the GLib owners', file: 'shell/src/core.cpp', line: '#include "shell/glib_ptr.hpp"', passes: false },
  { name: 'the program on a group', file: 'src/lib.cpp', line: '#include "groups/http/http_group.hpp"', passes: true },
  { name: 'the core on a group', file: 'shell/src/core.cpp', line: '#include "groups/fs/fs_group.hpp"', passes: false },
  {
    name: 'the core on a group by a relative path',
    file: 'shell/src/core.cpp',
    line: '#include "../../groups/fs/include/groups/fs/fs_group.hpp"',
    passes: false,
  },
  { name: 'the core on a group in angle brackets', file: 'shell/include/shell/core.hpp', line: '#include <groups/fs/fs_group.hpp>', passes: false },
  { name: 'the core on the GTK backend', file: 'shell/src/core.cpp', line: '#include "shell/gtk/backend.hpp"', passes: false },
  { name: 'the core on the program', file: 'shell/src/core.cpp', line: '#include "../../src/lib.hpp"', passes: false },
  { name: 'a group on another group', file: 'groups/http/http_group.cpp', line: '#include "groups/fs/fs_group.hpp"', passes: false },
  { name: 'a group on the GTK backend', file: 'groups/fs/fs_group.cpp', line: '#include "shell/gtk/backend.hpp"', passes: false },
  { name: 'the GTK backend on a group', file: 'shell/gtk/backend.cpp', line: '#include "groups/fs/fs_group.hpp"', passes: false },
  { name: 'the program on a group\'s own header', file: 'src/lib.cpp', line: '#include "../groups/http/engine.hpp"', passes: false },
  { name: 'the program on the backend\'s own header', file: 'src/lib.cpp', line: '#include "../shell/gtk/private.hpp"', passes: false },
  { name: 'a group nobody listed', file: 'groups/new/new.cpp', line: '#include "groups/fs/fs_group.hpp"', passes: false },
];

for (const c of cases) {
  test(c.name, () => {
    const root = mkdtempSync(join(tmpdir(), 'layers-'));
    try {
      for (const [path, text] of Object.entries(tree)) {
        mkdirSync(join(root, dirname(path)), { recursive: true });
        writeFileSync(join(root, path), text);
      }
      mkdirSync(join(root, dirname(c.file)), { recursive: true });
      appendFileSync(join(root, c.file), `${c.line}\n`);
      const run = spawnSync(process.execPath, [script, root], { encoding: 'utf8' });
      assert.equal(run.status, c.passes ? 0 : 1, run.stdout + run.stderr);
      if (!c.passes) assert.match(run.stderr, new RegExp(`${c.file}:\\d+:`));
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
}
