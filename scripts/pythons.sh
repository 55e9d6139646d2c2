#!/bin/sh
# The Python interpreters to build for when PF_PYTHONS names none, one a line. The first of:
#   1. aaPanel's own, the ones the panel runs with (its pyenv/bin), one per version;
#   2. pyenv's 3.12.1 and 3.7.16, those that are installed;
#   3. Debian's /usr/bin/python3.
# CMakeLists.txt and scripts/setup.sh both ask this script, so they make the same choice.
PANEL_BIN=/www/server/panel/pyenv/bin

found=
seen=" "
# Prints the interpreter behind $1 (links resolved) unless one of the same X.Y came before.
take() {
  py=$(readlink -f "$1") && [ -x "$py" ] || return 0
  ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || return 0
  case "$seen" in *" $ver "*) return 0 ;; esac
  seen="$seen$ver "
  found=1
  echo "$py"
}

if [ -d "$PANEL_BIN" ]; then
  for f in "$PANEL_BIN"/python3.* "$PANEL_BIN"/python3; do
    case "${f##*/}" in
      python3 | python3.[0-9] | python3.[0-9][0-9]) [ -f "$f" ] && take "$f" ;;
    esac
  done
  [ -n "$found" ] && exit 0
fi

root=$(pyenv root 2>/dev/null) || root=
[ -n "$root" ] || root=${PYENV_ROOT:-$HOME/.pyenv}
for f in "$root/versions/3.12.1/bin/python3.12" "$root/versions/3.7.16/bin/python3.7"; do
  [ -f "$f" ] && take "$f"
done
[ -n "$found" ] && exit 0

echo /usr/bin/python3
