# SPDX-License-Identifier: MIT
# bash completion for veltrax and veltrax-ports.
#
#   veltrax <Tab>          the port names veltrax-ports lists, each with its ':'
#   veltrax NAME:<Tab>     the bit rates, then parity, data bits and stop bits
#   veltrax PORT:... <Tab> the capture file: file names
#   veltrax-ports <Tab>    the port names
#
# The names come from `veltrax-ports --names`, the one beside the command
# when it was typed with a path, so that completion and listing agree.

# The veltrax-ports to ask: beside the command typed with a path, else the
# one on PATH.
_veltrax_ports_program() {
    local command=$1
    case $command in
    */*)
        local beside=${command%/*}/veltrax-ports
        [[ -x $beside ]] && { printf '%s\n' "$beside"; return; }
        ;;
    esac
    printf '%s\n' veltrax-ports
}

# Sets COMPREPLY to the words of $2 (one a line) that begin with $1. The
# word bash replaces is the part after the last ':' when ':' breaks words
# (as it does by default), so that part of each candidate is what goes in.
_veltrax_offer() {
    local typed=$1 words=$2 word
    COMPREPLY=()
    while IFS= read -r word; do
        [[ -n $word && $word == "$typed"* ]] && COMPREPLY+=("$word")
    done <<<"$words"
    if [[ $typed == *:* && $COMP_WORDBREAKS == *:* ]]; then
        local i prefix=${typed%:*}:
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}
        done
    fi
}

# The word being completed as the user sees it, ':' included.
_veltrax_current_word() {
    local line=${COMP_LINE:0:COMP_POINT}
    printf '%s' "${line##*[[:space:]]}"
}

# How many words stand before the one being completed (the command counts).
_veltrax_word_index() {
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -r -a words <<<"${line}x"
    printf '%s' $((${#words[@]} - 1))
}

_veltrax() {
    local cur index
    cur=$(_veltrax_current_word)
    index=$(_veltrax_word_index)
    if ((index == 2)); then
        compopt -o default 2>/dev/null
        COMPREPLY=()
        return
    fi
    ((index == 1)) || { COMPREPLY=(); return; }
    local program names
    program=$(_veltrax_ports_program "${COMP_WORDS[0]}")
    local prefix=${cur%,*} value
    case $cur in
    *:*,*,*,*,*) COMPREPLY=() ;;
    *:*,*,*,*) _veltrax_offer "$cur" "$(printf '%s\n' "$prefix,1" "$prefix,2")" ;;
    *:*,*,* | *:*,*)
        if [[ $cur == *:*,*,* ]]; then
            names=$(for value in 5 6 7 8; do printf '%s\n' "$prefix,$value,"; done)
        else
            names=$(for value in N O E M S; do printf '%s\n' "$prefix,$value,"; done)
        fi
        _veltrax_offer "$cur" "$names"
        compopt -o nospace 2>/dev/null
        ;;
    *:*)
        names=$(for value in 300 1200 2400 4800 9600 19200; do printf '%s\n' "${cur%%:*}:$value,"; done)
        _veltrax_offer "$cur" "$names"
        compopt -o nospace 2>/dev/null
        ;;
    *)
        names=$("$program" --names 2>/dev/null | sed 's/$/:/')
        _veltrax_offer "$cur" "$names"
        compopt -o nospace 2>/dev/null
        ;;
    esac
}

_veltrax_ports() {
    local cur index program
    cur=$(_veltrax_current_word)
    index=$(_veltrax_word_index)
    ((index == 1)) || { COMPREPLY=(); return; }
    if [[ $cur == -* ]]; then
        _veltrax_offer "$cur" "$(printf '%s\n' --names --help --version --)"
        return
    fi
    program=$(_veltrax_ports_program "${COMP_WORDS[0]}")
    _veltrax_offer "$cur" "$("$program" --names 2>/dev/null)"
}

complete -F _veltrax veltrax
complete -F _veltrax_ports veltrax-ports
