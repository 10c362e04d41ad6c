# bash completion for kolmsim, the Kolm device emulator.
_kolmsim() {
  local cur prev
  COMPREPLY=()
  _init_completion || return
  case "$prev" in
    --pcap)
      _filedir pcap
      return
      ;;
    --listen)
      mapfile -t COMPREPLY < <(compgen -W "127.0.0.1" -- "$cur")
      return
      ;;
    --fault)
      # The faults that take a number end in '=' and leave the cursor there.
      mapfile -t COMPREPLY < <(compgen -W "close= badsum= split delay= othermid= silent" -- "$cur")
      if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace
      fi
      return
      ;;
    --port | --devices | --idle-timeout | --delay-jitter)
      return
      ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "--listen --listen-any --port --devices --idle-timeout
    --fault --delay-jitter --hex --pcap --help" -- "$cur")
}
complete -F _kolmsim kolmsim
