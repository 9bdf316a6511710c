#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders the window offscreen at 1280x900 into OUT_DIR: start.png (a start with a relay set up),
# first-start.png (the first start of a build without one: how to set it up) and
# paired.png (two windows paired through an in-process relay, a few chat lines both ways) and
# transfers.png (one finished and one active transfer, one saved contact), transfer-stalled.png
# (a send that waits for its receiver) and cancel-alice.png / cancel-bob.png (both rows of a
# transfer the other side canceled).
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 OUT_DIR" >&2
    exit 2
fi
out_dir=$(mkdir -p "$1" && cd "$1" && pwd)
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target velorin-transfer gui_test_app_window gui_test_app_connect \
    gui_test_app_transfers

export QT_QPA_PLATFORM=offscreen
export VELORIN_SCREENSHOT_DIR="$out_dir"
build/default/tests/gui_test_app_window \
    --gtest_filter='AppWindow.RendersThePaletteAndKeepsTheSidebarWhenResized:AppWindow.AFirstStartWithoutARelaySaysHowToSetOneUp' >/dev/null
build/default/tests/gui_test_app_connect \
    --gtest_filter='AppConnect.TwoWindowsPairThroughTheRelayAndChatBothWays' >/dev/null
build/default/tests/gui_test_app_transfers \
    --gtest_filter='AppTransfersEndToEnd.ADroppedFileStreamsAndIsDownloadedAutomatically:AppTransfersEndToEnd.WaitingLinesGoToTheRowAndErrorsToTheChatLog:AppTransfersEndToEnd.ACancelOnEitherSideEndsBothRowsHonestly' >/dev/null
for shot in start first-start paired transfers transfer-stalled cancel-alice cancel-bob; do
    test -s "$out_dir/$shot.png" || { echo "no $shot.png was written" >&2; exit 1; }
done
echo "wrote start, first-start, paired, transfers, transfer-stalled, cancel-alice and cancel-bob .png to $out_dir"
