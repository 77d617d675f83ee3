# bash completion for quelt-touch: options, commands, the instances published in the
# runtime directory the client would search first, and files after '@' for DATA.

# The directory by the client's rules, as far as a shell can tell them: QUELT_BINDER_DIR,
# the quelt-binder entry of RUNTIME_DIRECTORY, /run/quelt-binder for root, quelt-binder
# under XDG_RUNTIME_DIR, /run/quelt-binder under a system unit, else /tmp/quelt-binder-UID;
# then /run/quelt-binder, where system services publish, unless QUELT_BINDER_DIR is set.
_quelt_touch_dirs() {
    if [[ -n ${QUELT_BINDER_DIR:-} ]]; then
        printf '%s\n' "$QUELT_BINDER_DIR"
        return
    fi
    local entry first=""
    local IFS=:
    for entry in ${RUNTIME_DIRECTORY:-}; do
        [[ $entry == */quelt-binder ]] && first=$entry && break
    done
    if [[ -z $first ]]; then
        if [[ $EUID -eq 0 ]]; then
            first=/run/quelt-binder
        elif [[ ${XDG_RUNTIME_DIR:-} == /* ]]; then
            first=$XDG_RUNTIME_DIR/quelt-binder
        elif [[ -n ${INVOCATION_ID:-} ]]; then
            first=/run/quelt-binder
        else
            first=/tmp/quelt-binder-$EUID
        fi
    fi
    printf '%s\n' "$first"
    [[ $first == /run/quelt-binder ]] || printf '%s\n' /run/quelt-binder
}

_quelt_touch_instances() {
    local dir sock name
    while IFS= read -r dir; do
        for sock in "$dir"/vendor.quelt.hardware.touch.IQueltTouch%2F*.sock; do
            [[ -S $sock ]] || continue
            name=${sock##*/vendor.quelt.hardware.touch.IQueltTouch%2F}
            name=${name%.sock}
            printf '%s\n' "${name//%2F//}"
        done
    done < <(_quelt_touch_dirs)
}

_quelt_touch() {
    local cur prev words cword split
    # -s: --instance=NAME and --timeout=SECONDS complete like their two-word forms.
    _init_completion -s || return

    local commands="initialize supported read write write-bt write-oneway notify version hash
                    dump wait list help"
    case $prev in
    --instance)
        COMPREPLY=($(compgen -W "$(_quelt_touch_instances)" -- "$cur"))
        return
        ;;
    --timeout) return ;;
    esac
    $split && return

    # The command, if one is given already, and whether '--' ended the options.
    local i command="" command_at=0 operands_only=false
    for ((i = 1; i < cword; i++)); do
        if ! $operands_only; then
            case ${words[i]} in
            --)
                operands_only=true
                continue
                ;;
            --instance | --timeout)
                ((i++))
                continue
                ;;
            -*) continue ;;
            esac
        fi
        [[ -z $command ]] && command=${words[i]} command_at=$i
    done

    if [[ $cur == -* ]] && ! $operands_only; then
        local options="--instance --instance= --timeout --timeout= --help --version --"
        [[ -n $command ]] && options="--instance --instance= --timeout --timeout= --help --"
        [[ $command == list ]] && options="--timeout --timeout= --help"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi
    case $command in
    help) ((cword == command_at + 1)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    write | write-bt | write-oneway)
        # DATA @FILE: the file's name after the '@'.
        if [[ $cur == @* ]]; then
            local f
            COMPREPLY=()
            while IFS= read -r f; do
                if [[ -d $f ]]; then
                    f+=/
                    compopt -o nospace
                fi
                COMPREPLY+=("@$f")
            done < <(compgen -f -- "${cur#@}")
        fi
        ;;
    esac
}
complete -F _quelt_touch quelt-touch
