// SPDX-License-Identifier: Apache-2.0
#include "cli/invite_command.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/cli_options.hpp"
#include "cli/terminal_text.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/contacts/invite_creation.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin::cli {

// Parses the arguments of the invite command, asks create_invite_worker for an invite under a
// freshly generated pair code, and turns the worker's events into output and an exit status. The
// code from an invite_created event goes to stdout, the text of other events to stderr. Bad
// arguments and requests for help leave by exception before the worker is called.
int run_invite_command(const std::vector<std::string>& args) {
    std::string api_url;
    std::string relay_url;
    // Looked for ahead of parsing, so `invite --bogus --help` shows the help instead of failing on
    // --bogus.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            throw HelpRequested{"invite"};
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--api" && has_value) {
            api_url = trim_ascii_blanks(args[++i]);
        } else if (args[i] == "--relay" && has_value) {
            relay_url = trim_ascii_blanks(args[++i]);
        } else {
            throw UsageError("invite takes --api URL and optionally --relay URL.");
        }
    }
    if (api_url.empty()) {
        throw UsageError("--api URL is required.");
    }
    // The window's Create worker, so both make and refuse invites by the same rules and texts.
    int status = 1;
    // status is captured by reference and read as soon as the call returns, so it stays 1 unless
    // invite_created has been reported by then.
    create_invite_worker(generate_pair_code(), api_url, relay_url,
                         [&status](const std::string& type, const nlohmann::json& payload) {
                             if (type == "invite_created") {
                                 std::printf("%s\n", member_text(payload, "code").c_str());
                                 status = 0;
                             } else {
                                 std::fprintf(
                                     stderr, "velorin-cli: %s\n",
                                     terminal_safe_text(member_text(payload, "text")).c_str());
                             }
                         });
    return status;
}

}  // namespace velorin::cli
