# SPDX-License-Identifier: MIT
# complete.zsh FPATH_DIR LINE: prints what zsh's completion offers for the end of LINE, one match a line.
zmodload zsh/zpty
zpty -b z zsh -f -i
zpty -w z "PS1= PROMPT= RPROMPT=; unsetopt zle_bracketed_paste; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
# Every match added, whole (IPREFIX holds an --option= already typed), between markers; the calls that only
# ask which words would match (-O, -A, -D) are passed on as they are.
zpty -w z 'compadd() { if (( ${@[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi; local -a __m; builtin compadd -O __m "$@"; local m; for m in "${__m[@]}"; do print -r -- "<M>${IPREFIX}${m}</M>"; done; builtin compadd "$@" }'
zpty -w z 'bindkey "^I" complete-word; print -r -- "<""READY>"'
zpty -r z out '*<READY>*'
# The line, a Tab, then the line dropped (^U) and a marker printed.
zpty -w -n z "$2"$'\t\x15'
zpty -w z 'print -r -- "<""DONE>"'
zpty -r z out '*<DONE>*'
print -r -- "$out" | tr -d '\r' | grep -o '<M>.*</M>' | sed 's/^<M>//; s/<\/M>$//' | sort -u
zpty -d z
