# bash completion for kez, the tool of libkez.
#
# The commands and their options are read from the tool's own help (`kez help`
# and `kez help COMMAND`), so that they always match the installed tool.

_kez_commands() {
    "$1" help 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'
}

# The options of one command, one a line: every word that begins with a dash,
# standing after a blank, a bracket, a bar or a comma, in its usage lines
# (the first paragraph of its usage text) and at the head of the lines that
# describe its options, not in what the text says of other commands.
_kez_options() {
    "$1" help "$2" 2>/dev/null |
        awk 'NR == 1, /^$/ { print; next } /^  -/ { sub(/   .*/, ""); print }' |
        grep -oE -- '(^|[][ ,|])--?[A-Za-z][A-Za-z0-9-]*(=|[] ,|]|$)' |
        sed -E 's/^[][ ,|]*//; s/[] ,|]$//' | sort -u
}

# The words of a fault rule of kez proxy, as the tool lists them: after a
# comma the words that pick the frames, with what the rule has so far.
_kez_fault_words() {
    local kind=fault prefix=
    if [[ $2 == *,* ]]; then
        kind=pick
        prefix=${2%,*},
    fi
    "$1" proxy --list-faults 2>/dev/null | awk -v kind="$kind" -v prefix="$prefix" \
        '$1 == kind { print prefix $2 }'
}

# The IPC types' names, as the usage text of a command that takes one lists
# them ("  1 KEZC_TO_KEZS_SYNC (sync KEZC to KEZS)").
_kez_types() {
    "$1" help "$2" 2>/dev/null | sed -n 's/^  [0-9][0-9]* \(KEZ[A-Z_]*\) .*/\1/p'
}

# The word that an option takes, as its usage text names it (FILE, LEVEL, ...);
# empty for an option that takes none.
_kez_option_value() {
    "$1" help "$2" 2>/dev/null |
        grep -oE -- "(^|[][ ,|])$3[ =][A-Z][A-Z_]*" | head -n 1 | sed -E 's/.*[ =]//'
}

# The words that an option of a command takes as its value, or nothing for an
# option whose value is free: a file, a number, a name or a pattern.
_kez_option_words() {
    local tool=$1
    shift
    case "$1 $2" in
    "log -o" | "log --format") echo short json cat ;;
    "log --time") echo sent received utc ;;
    "log --level") echo err warn info all hb lib ;;
    "decode -o") echo text json ;;
    "proxy --fault") _kez_fault_words "$tool" "$3" ;;
    esac
}

_kez() {
    local cur prev tool=${COMP_WORDS[0]}
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    # "--level=w": bash splits the word at "=", which stands alone.
    if [ "$cur" = "=" ] && [[ $prev == --* ]]; then
        cur=
    elif [ "$prev" = "=" ] && [ "$COMP_CWORD" -ge 3 ] && [[ ${COMP_WORDS[COMP_CWORD - 2]} == --* ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$(_kez_commands "$tool") --version --help" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]}
    if [ "$command" = help ]; then
        [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "$(_kez_commands "$tool")" -- "$cur"))
        return
    fi

    if [[ $prev == -* ]]; then
        local words
        words=$(_kez_option_words "$tool" "$command" "$prev" "$cur")
        if [ -n "$words" ]; then
            # A rule goes on after its fault ("cut=", "flip,"): no space yet.
            [ "$prev" = --fault ] && compopt -o nospace 2>/dev/null
            COMPREPLY=($(compgen -W "$words" -- "$cur"))
            return
        fi
        case $(_kez_option_value "$tool" "$command" "$prev") in
        "") ;;
        FILE | PATH | DIR)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        *)
            return ;;  # a number, a name or a pattern: nothing to offer
        esac
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_kez_options "$tool" "$command")" -- "$cur"))
        return
    fi
    case $command in
    listen | send | proxy)
        # The IPC type comes first: its name as kez.h spells it, or its number.
        local i operands=0
        for ((i = 2; i < COMP_CWORD; i++)); do
            [[ ${COMP_WORDS[i]} == -* ]] || operands=$((operands + 1))
        done
        if [ "$operands" -eq 0 ]; then
            COMPREPLY=($(compgen -W "$(_kez_types "$tool" "$command")" -- "$cur"))
        fi ;;
    decode)
        COMPREPLY=($(compgen -f -- "$cur")) ;;
    status)
        # The names that `kez status --list` gives, the last word of each line.
        COMPREPLY=($(compgen -W "$("$tool" status --list 2>/dev/null | awk '{ print $NF }')" -- "$cur")) ;;
    level)
        # The names that `kez level --list` gives; those of two components
        # ("A & B") are words of their own only in quotes, and left out.
        COMPREPLY=($(compgen -W "$("$tool" level --list 2>/dev/null |
            sed -n 's/^0x[0-9A-Fa-f]*  \([A-Z0-9_]*\)$/\1/p')" -- "$cur")) ;;
    esac
}
complete -F _kez kez
