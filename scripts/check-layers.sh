#!/usr/bin/env bash
# Checks that every folder under Tessivane/ includes only its own files and those
# of folders on lower floors. Folders on one floor stay independent of each other.
set -euo pipefail
cd "$(dirname "$0")/.."

# Lowest floor first.
floors=(
    "base"
    "bot"
    "telegram agent voice mcp account analytics updater"
    "engine"
    "fleet"
    "ui"
    # the screens (dashboard, settings, ... beside the wizard) share this floor
    "wizard signin dashboard settings"
    "app"
)

declare -A floor_of
for i in "${!floors[@]}"; do
    for folder in ${floors[$i]}; do floor_of[$folder]=$i; done
done

status=0
for dir in Tessivane/*/; do
    folder=$(basename "$dir")
    if [[ -z ${floor_of[$folder]+x} ]]; then
        echo "Tessivane/$folder/ has no floor in scripts/check-layers.sh"
        status=1
    fi
done

while IFS=: read -r file line target; do
    own=${file#Tessivane/}; own=${own%%/*}
    [[ $target == "$own" ]] && continue
    if [[ -z ${floor_of[$target]+x} ]]; then
        echo "$file:$line: includes Tessivane/$target/, a folder with no floor"
        status=1
    elif (( floor_of[$target] >= floor_of[$own] )); then
        echo "$file:$line: Tessivane/$own/ includes Tessivane/$target/, which is not below it"
        status=1
    fi
done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"Tessivane/[^/"]+/' Tessivane \
    | sed -E 's#^([^:]+):([0-9]+):.*"Tessivane/([^/"]+)/$#\1:\2:\3#')

(( status == 0 )) && echo "Every folder includes only folders below it."
exit $status
