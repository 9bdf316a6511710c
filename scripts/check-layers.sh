#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a source includes a folder that may not be below it. Each folder lists the folders
# it may include besides its own; anything else (a folder above, or one beside it) is an error.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A may_include=(
    [velorin/common]=""
    [velorin/crypto]="velorin/common"
    [velorin/files]="velorin/common"
    [velorin/net]="velorin/common"
    [velorin/secrets]="velorin/common velorin/crypto"
    [velorin/direct]="velorin/common velorin/crypto"
    [velorin/session]="velorin/common velorin/crypto velorin/direct velorin/files velorin/net"
    [velorin/contacts]="velorin/common velorin/crypto velorin/net velorin/secrets"
    [velorin]="velorin/common velorin/crypto velorin/net velorin/session velorin/contacts"
    [client_gui/system]="velorin/common"
    [client_gui/logic]="client_gui/system velorin/common velorin/files velorin/session"
    [client_gui/update]="client_gui/logic client_gui/system velorin/common velorin/crypto"
    [client_gui/desktop]="client_gui/system"
)

status=0
while IFS= read -r file; do
    folder=$(dirname "$file")
    [ -n "${may_include[$folder]+set}" ] || continue
    while IFS= read -r target; do
        target_folder=$(dirname "$target")
        [ "$target_folder" = "$folder" ] && continue
        case " ${may_include[$folder]} " in
            *" $target_folder "*) ;;
            *) echo "$file includes $target: $folder may not include $target_folder"; status=1 ;;
        esac
    done < <(sed -n 's/^#include "\(\(velorin\|client_gui\)\/[^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- 'velorin/*.[ch]pp' 'client_gui/*.[ch]pp')
exit $status
