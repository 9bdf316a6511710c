#include "cli/invite_command.hpp"

#include <cstdio>
#include <exception>

#include "cli/cli_options.hpp"
#include "velorin/crypto.hpp"
#include "velorin/invite_creation.hpp"
#include "velorin/values.hpp"

namespace velorin::cli {

int run_invite_command(const std::vector<std::string>& args) {
    std::string api_url;
    std::string relay_url;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--api" && has_value) {
            api_url = trim_text(args[++i]);
        } else if (args[i] == "--relay" && has_value) {
            relay_url = trim_text(args[++i]);
        } else {
            throw UsageError("invite takes --api URL and optionally --relay URL.");
        }
    }
    if (api_url.empty()) {
        throw UsageError("--api URL is required.");
    }
    try {
        const CreatedInvite invite =
            create_invite_via_api(generate_pair_code(), api_url, relay_url);
        std::printf("%s\n", invite.code.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velorin-cli: Invite creation failed: %s\n", error.what());
        return 1;
    }
}

}  // namespace velorin::cli
