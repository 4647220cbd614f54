# bash completion for tarnwick: its options, directories and files where an option takes
# one, and the saved profiles' names after --connect and --profile.

# The saved profiles' names, one a line, as `tarnwick --list` prints them (marker, provider,
# name, gateway, account). The name may hold spaces, so it is what remains once the first
# two columns and the last two are taken off; an empty account leaves the line ending in
# the gateway's padding.
_tarnwick_profile_names() {
  "$@" --list 2>/dev/null | awk '{
    rest = substr($0, 12)
    if (rest ~ / $/) sub(/ +[^ ]+ +$/, "", rest)
    else sub(/ +[^ ]+ +[^ ]+$/, "", rest)
    sub(/ +$/, "", rest)
    if (rest != "") print rest
  }'
}

_tarnwick() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= i
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--connect=of" arrives as three words when "=" breaks words.
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  if [[ $cur == -*=* ]]; then
    prev=${cur%%=*}
    cur=${cur#*=}
  fi

  case $prev in
    --connect | -connect | --profile | -profile)
      # The profiles of the config directory this command line names, if it names one.
      local cmd=("${COMP_WORDS[0]}") word dir
      for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
          --config-dir | -config-dir)
            dir=${COMP_WORDS[i + 1]}
            [[ $dir == = ]] && dir=${COMP_WORDS[i + 2]}
            ;;
          --config-dir=* | -config-dir=*) dir=${word#*=} ;;
        esac
      done
      [[ -n $dir ]] && cmd+=(--config-dir "${dir/#\~/$HOME}")
      local name
      COMPREPLY=()
      while IFS= read -r name; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
      done < <(_tarnwick_profile_names "${cmd[@]}")
      return 0
      ;;
    --config-dir | -config-dir)
      COMPREPLY=($(compgen -d -- "$cur"))
      return 0
      ;;
    --import | -import)
      COMPREPLY=($(compgen -f -- "$cur"))
      return 0
      ;;
    --password | -password)
      COMPREPLY=()
      return 0
      ;;
  esac

  if [[ $cur == -* || -z $cur ]]; then
    COMPREPLY=($(compgen -W '--config-dir --connect --elevated --headless --help --import
      --list --password --profile --version' -- "$cur"))
  fi
  return 0
}

complete -F _tarnwick tarnwick
