# bash completion for kolmctl, the Kolm bench tools' command line.
_kolmctl() {
  local cur prev words cword
  COMPREPLY=()
  _init_completion || return

  # The subcommand is the first word that is neither an option nor an option's value.
  local i command=""
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --host | --hosts | --timeout | --connect-timeout | --map) ((i++)) ;;
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done

  case "$prev" in
    --hosts | --out)
      [[ $prev == --out ]] && _filedir -d || _filedir
      return
      ;;
    --map)
      _filedir 'y?(a)ml'
      return
      ;;
    --csv)
      _filedir csv
      return
      ;;
    --wav)
      _filedir wav
      return
      ;;
    --range)
      mapfile -t COMPREPLY < <(compgen -W "+-10V +-5V +-2V +-1V 0-10V 0-5V 0-2V 0-1V" -- "$cur")
      return
      ;;
    --host | --timeout | --connect-timeout | --dir | --level | --interval | --count | --rate | --time | --from | --to)
      return
      ;;
  esac

  local common="--host --hosts --timeout --connect-timeout --json --map --raw --help"
  case "$command" in
    "")
      mapfile -t COMPREPLY < <(compgen -W "read write run port watch capture verify convert map
        $common" -- "$cur")
      ;;
    run)
      [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W "$common" -- "$cur") || _filedir
      ;;
    port)
      mapfile -t COMPREPLY < <(compgen -W "--dir --level $common" -- "$cur")
      ;;
    watch)
      mapfile -t COMPREPLY < <(compgen -W "port --interval --count $common" -- "$cur")
      ;;
    capture)
      mapfile -t COMPREPLY < <(compgen -W "--rate --scan --range --time --out $common" -- "$cur")
      ;;
    verify)
      [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur") ||
        _filedir bin
      ;;
    convert)
      [[ $cur == -* ]] &&
        mapfile -t COMPREPLY < <(compgen -W "--csv --wav --from --to --json --help" -- "$cur") ||
        _filedir bin
      ;;
    *)
      mapfile -t COMPREPLY < <(compgen -W "$common" -- "$cur")
      ;;
  esac
}
complete -F _kolmctl kolmctl
