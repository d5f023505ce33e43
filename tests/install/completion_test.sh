#!/usr/bin/env bash
# Loads the bash completion of Updater and lvctl under bash-completion and
# completes command lines against a store with two devices; with the
# binaries, also every option and command their own help lists.
#   completion_test.sh COMPLETION_DIR [UPDATER LVCTL]
set -u
dir=$(realpath "$1")
updater=${2:+$(realpath "$2")}
lvctl=${3:+$(realpath "$3")}
bc=/usr/share/bash-completion/bash_completion
[ -r "$bc" ] || { echo "bash-completion is not installed"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home/.morvanex/updater/40F5849A" "$tmp/home/.morvanex/updater/0000BEEF" \
    "$tmp/home/.morvanex/updater/.locks" "$tmp/home/.morvanex/updater/notaserial" \
    "$tmp/other/updater/5EED1234" "$tmp/files"
touch "$tmp/files/fw.bird" "$tmp/files/notes.txt"
export HOME=$tmp/home
cd "$tmp/files" || exit 1

# shellcheck disable=SC1090
source "$bc"
source "$dir/Updater"
source "$dir/lvctl"

failures=0
# complete LINE: fills COMPREPLY as bash would for the cursor at the end.
complete_line() {
    local line=$1
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    local fn
    fn=$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')
    "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

# Each case: the line | words that must be offered | words that must not.
cases=(
    "Updater -D -t |USB TCP RECOVER|"
    "Updater -U -d |40F5849A 0000BEEF|notaserial .locks 5EED1234"
    "Updater -i $tmp/other -U -d |5EED1234|40F5849A"
    "Updater -G -d 40|40F5849A|0000BEEF"
    "Updater -U -d 40F5849A -f |fw.bird|notes.txt"
    "Updater -o 1152|115200|9600"
    "Updater --ht|--http --https|-D"
    "Updater -U -t RECOVER --al|--allow-crp|--http"
    "Updater -|-D -G -U -B -L -N -d -i -u --help|"
    "lvctl |list info serve watch slot factory keys update -d --direct|"
    "lvctl -d |40F5849A 0000BEEF|list"
    "lvctl -t |USB TCP ANET|"
    "lvctl -d 40F5849A -t USB |list info serve|USB"
    "lvctl -d 40F5849A slot |list capacity size read write|info"
    "lvctl -d 40F5849A factory |read write|list"
    "lvctl -d 40F5849A watch --|--class --index --option --count --seconds --direct|--all"
    "lvctl update --|--all --dry-run --jobs --allow-downgrade --confirm-seconds|--class"
    "lvctl update -t |USB TCP|ANET"
    "lvctl update --device |40F5849A 0000BEEF|"
    "lvctl update -i $tmp/other -d |5EED1234|40F5849A"
    "lvctl -d 40F5849A serve --|--seconds --public --insecure|--count"
    "lvctl keys --|--authorize --trust|--all"
    "lvctl keys --authorize |fw.bird notes.txt|list"
    "lvctl keys --trust |127.0.0.1|fw.bird"
    "lvctl keys --trust 127.0.0.1 |fw.bird notes.txt|127.0.0.1"
)
# Options are the words that begin with "-" in the first column of the help.
help_options() {
    grep -E '^ +-' | sed -E 's/^ +//; s/ {2,}.*//; s/ Excludes:.*//' | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' |
        sed -E 's/^[ ,]//' | sort -u | tr '\n' ' '
}
if [ -n "$updater" ] && [ -n "$lvctl" ]; then
    # The usage text goes to standard error; the extended one (-X) lists every option.
    cases+=("Updater -|$("$updater" -X 1 -h 2>&1 | sed -E 's/ - .*//' | help_options)|")
    commands=$("$lvctl" --help | sed -n '/^Subcommands:/,$p' | grep -oE '^  [a-z]+' | sort -u |
        tr -d ' ' | tr '\n' ' ')
    [ -n "$commands" ] || { echo "FAIL no commands in lvctl --help"; failures=$((failures + 1)); }
    cases+=("lvctl |$commands|")
    for c in $commands; do
        cases+=("lvctl -d 40F5849A $c -|$("$lvctl" "$c" --help | help_options)|")
    done
fi

for c in "${cases[@]}"; do
    IFS='|' read -r line want refuse <<<"$c"
    complete_line "$line"
    got=" ${COMPREPLY[*]} "
    for w in $want; do
        [[ $got == *" $w "* ]] || { echo "FAIL '$line': '$w' not offered (got:$got)"; failures=$((failures + 1)); }
    done
    for w in $refuse; do
        [[ $got == *" $w "* ]] && { echo "FAIL '$line': '$w' offered (got:$got)"; failures=$((failures + 1)); }
    done
done
[ "$failures" -eq 0 ] && echo "completion: all cases pass"
[ "$failures" -eq 0 ]
