# bash completion for setupkit. Commands and options are read from the tool's own --help
# texts when completing, so that completion knows what the installed tool knows; an
# option's value is completed by its placeholder there: FOLDER a folder, a|b one of the
# words, N, TEXT or TAG nothing, anything else a file.

_setupkit_help() {
  "${COMP_WORDS[0]}" "$@" --help 2>/dev/null
}

# "--name PLACEHOLDER" for each option line of a command's help.
_setupkit_options() {
  _setupkit_help "$1" | sed -nE 's/^ +(-[a-z], )?(--[a-z][a-z0-9-]*)( ([^ ]+))?.*/\2 \4/p'
}

_setupkit() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    local commands
    commands=$(_setupkit_help | sed -nE '/^commands:/,/^$/s/^  ([a-z-]+) .*/\1/p')
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  local command=${COMP_WORDS[1]} name placeholder value=""
  local -a options=()
  while read -r name placeholder; do
    options+=("$name")
    if [[ -n $placeholder && ($prev == "$name" || ($prev == -o && $name == --out)) ]]; then
      value=$placeholder
    fi
  done < <(_setupkit_options "$command")
  case $value in
    "") ;;
    FOLDER) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); compopt -o filenames 2>/dev/null; return ;;
    *"|"*) mapfile -t COMPREPLY < <(compgen -W "${value//|/ }" -- "$cur"); return ;;
    N | TEXT | NAME | LEVEL | TAG | X.Y.Z*) return ;;
    *) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); compopt -o filenames 2>/dev/null; return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${options[*]} --help" -- "$cur")
    return
  fi
  # Operands: installers, packages and folders.
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  compopt -o filenames 2>/dev/null
}

complete -F _setupkit setupkit
