// SPDX-License-Identifier: Apache-2.0
// The settings file is read at every start, whatever wrote it. The input is the file's content:
// reading never throws and gives an object, and what was read can be written back (the window
// saves it again) as a text that reads back as the same record.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "client_gui/logic/settings_file.hpp"
#include "fuzz/fuzz_support.hpp"
#include "velorin/common/encoding.hpp"
#include "velorin/common/lenient_json.hpp"

using namespace velorin;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::scratch_dir() / "config.json";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        fuzz::check(static_cast<bool>(file.flush()), "cannot write the input file");
    }
    const json config = load_config(path);
    fuzz::check(config.is_object(), "the settings record is not an object");

    std::string text;
    try {
        text = config_text(config);
    } catch (const DecodeError&) {
        fuzz::fail("a settings record that was read cannot be written back");
    }
    fuzz::check(json::parse(text, nullptr, false) == config,
                "the written settings read back as another record");

    const SettingsFields fields = settings_fields(config);
    const json* contacts = json_member(config, "contacts");
    const json record = settings_record(fields, contacts != nullptr ? *contacts : json::array());
    try {
        (void)config_text(record);
    } catch (const DecodeError&) {
        fuzz::fail("the settings fields cannot be saved");
    }
    return 0;
}
