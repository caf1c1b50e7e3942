# Calls the bash completion for gdfs the way readline does, outside an
# interactive shell. Source it after bash_completion and the completion:
#   gdfs_complete_line 'gdfs set site-a.gdfs 1A:'   # sets COMPREPLY
#   gdfs_offered                                    # sets OFFERED
# OFFERED is what is offered, sorted, space-separated, with "[nospace]" at
# the end when no space would follow.

# Outside readline compopt refuses to run: note what it was asked.
compopt() { [[ " $* " != *" nospace "* ]] || _gdfs_driver_nospace=1; }

gdfs_complete_line()
{
    local line=$1 rest
    COMP_LINE=$line COMP_POINT=${#line} COMP_WORDS=() COMPREPLY=()
    _gdfs_driver_nospace=
    # Words as readline splits them: at blanks outside quotes, and runs of
    # ':' and '=' are words of their own.
    rest=$line
    while [[ $rest =~ ^[[:space:]]*((\\.|\'[^\']*\'|[^[:space:]:=\\\'])+|[:=]+) ]]; do
        COMP_WORDS+=("${BASH_REMATCH[1]}")
        rest=${rest:${#BASH_REMATCH[0]}}
    done
    [[ $line =~ [[:space:]]$ ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _gdfs gdfs "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

gdfs_offered()
{
    OFFERED=$( ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
    OFFERED+=${_gdfs_driver_nospace:+[nospace]}
}
