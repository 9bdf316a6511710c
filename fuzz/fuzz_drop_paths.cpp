// SPDX-License-Identifier: Apache-2.0
// The text of a file drop comes from whatever program the files were dragged from. Any text
// must split or fall back to lines without crashing; the paths it gives are checked by the
// caller, so only memory and undefined behaviour are watched here.

#include <cstddef>
#include <cstdint>
#include <string>

#include "client_gui/logic/drop_paths.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace velorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input_text(data, size);
    if (const auto items = split_drop_list(text)) {
        for (const std::string& item : *items) {
            (void)drop_item_to_path(item);
        }
    }
    (void)extract_drop_paths(text);
    return 0;
}
