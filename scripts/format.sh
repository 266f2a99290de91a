#!/usr/bin/env bash
# Formats the tracked sources (`make format`), or checks that they are formatted and changes
# nothing (`make format-check`): the C++ with clang-format and the root's .clang-format, the window
# page's sources with prettier and ui/.prettierrc.
#
#   scripts/format.sh --write | --check
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
case "${1:-}" in
  --write) clang_format=(-i) prettier=(--write --log-level warn) ;;
  --check) clang_format=(--dry-run -Werror) prettier=(--check --log-level warn) ;;
  *) echo "usage: scripts/format.sh --write | --check" >&2; exit 2 ;;
esac

# Both halves run, so that one check names every file that is out of form.
status=0
git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 -r clang-format "${clang_format[@]}" || status=1

. scripts/ui-packages.sh
mapfile -t page < <(git ls-files -- 'ui/*.ts' 'ui/*.tsx' 'ui/*.mjs' 'ui/*.css' 'ui/*.html' \
  'ui/*.json' ':!:ui/package-lock.json' | sed 's|^ui/||')
(cd ui && node_modules/.bin/prettier "${prettier[@]}" "${page[@]}") || status=1
exit $status
