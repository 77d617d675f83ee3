# bash completion for quelt-touch: options, commands, and the instances published in the
# runtime directory the client would search (QUELT_BINDER_DIR, else quelt-binder under
# XDG_RUNTIME_DIR, else /tmp/quelt-binder-UID).

_quelt_touch_instances() {
    local dir=${QUELT_BINDER_DIR:-}
    if [[ -z $dir ]]; then
        if [[ ${XDG_RUNTIME_DIR:-} == /* ]]; then
            dir=$XDG_RUNTIME_DIR/quelt-binder
        else
            dir=/tmp/quelt-binder-$(id -u)
        fi
    fi
    local sock name
    for sock in "$dir"/vendor.quelt.hardware.touch.IQueltTouch%2F*.sock; do
        [[ -S $sock ]] || continue
        name=${sock##*/vendor.quelt.hardware.touch.IQueltTouch%2F}
        name=${name%.sock}
        printf '%s\n' "${name//%2F//}"
    done
}

_quelt_touch() {
    local cur prev words cword
    _init_completion || return

    local commands="initialize supported read write write-bt write-oneway notify version hash
                    dump wait help"
    if [[ $prev == --instance ]]; then
        COMPREPLY=($(compgen -W "$(_quelt_touch_instances)" -- "$cur"))
        return
    fi

    # The command, if one is given already.
    local i command=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --instance) ((i++)) ;;
        -*) ;;
        *)
            command=${words[i]}
            break
            ;;
        esac
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--instance --help --version --" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi
    case $command in
    help) ((cword == i + 1)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    wait) [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--timeout --help" -- "$cur")) ;;
    *) [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--help" -- "$cur")) ;;
    esac
}
complete -F _quelt_touch quelt-touch
