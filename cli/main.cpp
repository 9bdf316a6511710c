// SPDX-License-Identifier: Apache-2.0
// velorin-cli: the headless client on the core library.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli_options.hpp"
#include "cli/invite_command.hpp"
#include "cli/secret_options.hpp"
#include "cli/session_runner.hpp"
#include "cli/terminal_text.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/common/version.hpp"
#include "velorin/crypto/crypto.hpp"

namespace {

// Picks the command from argv[1], runs it and turns what it returns or throws into the exit status
// of the process. The session, send and receive commands parse their options, print the warnings
// and hand over to run_session; code, invite and --version end without a session. Requests for
// help and errors travel as exceptions up to main, which prints them and sets 0 for help, 2 for
// bad usage or input and 1 for other failures.
void _print_error(const std::exception& error) {
    std::fprintf(stderr, "velorin-cli: %s\n",
                 velorin::cli::terminal_safe_text(error.what()).c_str());
}

int _run_session(velorin::cli::SessionOptions options) {
    velorin::cli::print_warnings(options.warnings);
    return velorin::cli::run_session(options);
}

int _run_command(const std::string& command, const std::vector<std::string>& args) {
    using namespace velorin::cli;
    if (command == "code") {
        if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
            throw HelpRequested{command};
        }
        if (!args.empty()) {
            throw UsageError("code takes no arguments.");
        }
        std::printf("%s\n", velorin::generate_pair_code().display().c_str());
        return 0;
    }
    if (command == "session") {
        return _run_session(parse_session_options(args));
    }
    if (command == "send") {
        SessionOptions options = parse_send_options(args);
        options.code = velorin::generate_pair_code().display();
        // The code goes to stderr in --json mode so stdout stays one JSON object per line.
        std::fprintf(options.json ? stderr : stdout, "Pairing code: %s\n", options.code.c_str());
        // Stdout to a pipe or file is fully buffered, so without the flush the code could stay
        // unseen while the session waits for the peer who needs it.
        std::fflush(nullptr);
        return _run_session(options);
    }
    if (command == "receive") {
        return _run_session(parse_receive_options(args));
    }
    if (command == "invite") {
        return run_invite_command(args);
    }
    if (command == "help" || command == "--help" || command == "-h") {
        throw HelpRequested{args.empty() ? std::string() : args.front()};
    }
    if (command == "--version") {
        std::printf("velorin-cli %s\n", velorin::APP_VERSION);
        return 0;
    }
    throw UsageError(command.empty() ? "Missing command." : "Unknown command " + command + ".");
}

}  // namespace

int main(int argc, char** argv) {
    velorin::cli::install_stop_signals();
    const std::string command = argc > 1 ? argv[1] : "";
    // Skips the program name and the command: with argc 4 the arguments are argv[2] and argv[3],
    // with argc 1 the range is empty.
    const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
    int status = 0;
    // Handlers are tried in order, so the one for std::exception has to stay last: placed earlier
    // it would take usage errors too and end them with 1 and no usage text.
    try {
        status = _run_command(command, args);
    } catch (const velorin::cli::HelpRequested& help) {
        std::fputs(velorin::cli::usage_text(help.command).c_str(), stdout);
        status = 0;
    } catch (const velorin::cli::UsageError& error) {
        _print_error(error);
        std::fputs("\n", stderr);
        std::fputs(velorin::cli::usage_text(command).c_str(), stderr);
        status = 2;
    } catch (const velorin::InputError& error) {
        _print_error(error);
        status = 2;
    } catch (const std::exception& error) {
        _print_error(error);
        status = 1;
    }
    // _Exit need not write out stdio buffers, so they are flushed by hand first.
    std::fflush(nullptr);
    // Session threads are detached and may still be inside a request: leave without running
    // the static destructors they rely on.
    std::_Exit(status);
}
