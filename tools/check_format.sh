#!/usr/bin/env bash
# Fails when a C++ or C source, or a script of the shell's page bridge, differs
# from what clang-format makes of it (the style is the repository's
# .clang-format). Run from the repository root.
set -euo pipefail
clang_format=${1:-clang-format}
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h' 'shell/bridge/*.js' 'shell/bridge/*.mjs')
else
  mapfile -t files < <(find bench groups shell src tests tools \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' -o -path 'shell/bridge/*.js' -o -path 'shell/bridge/*.mjs' \) -not -path '*/node_modules/*' | sort)
fi
"$clang_format" --dry-run -Werror "${files[@]}"
