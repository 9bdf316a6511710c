// SPDX-License-Identifier: Apache-2.0
#pragma once

// Secrets given to a command (pairing codes, invites, relay keys and tokens) and where each one
// comes from. The command line of a process is readable by every user of the machine
// (/proc/PID/cmdline, ps), so each secret also comes from a file, from standard input ("-") or
// from an environment variable, and one given as an argument draws a warning.

#include <cstdio>
#include <string>
#include <vector>

namespace velorin::cli {

// How one secret can be given: `--code CODE`, `--code -` (standard input), `--code-file FILE`,
// or the environment variable VELORIN_CODE.
struct SecretSource {
    const char* flag;         // "--code"
    const char* file_flag;    // "--code-file"
    const char* environment;  // "VELORIN_CODE"
    const char* what;         // "pairing code", for the messages
};

inline constexpr SecretSource CODE_SECRET{"--code", "--code-file", "VELORIN_CODE", "pairing code"};
inline constexpr SecretSource INVITE_SECRET{"--invite", "--invite-file", "VELORIN_INVITE",
                                            "invite"};
inline constexpr SecretSource RELAY_KEY_SECRET{"--relay-key", "--relay-key-file",
                                               "VELORIN_RELAY_KEY", "relay key"};
inline constexpr SecretSource RELAY_TOKEN_SECRET{"--relay-token", "--relay-token-file",
                                                 "VELORIN_RELAY_TOKEN", "relay token"};

// The largest secret file or input read; an invite is a few hundred bytes.
inline constexpr std::size_t MAX_SECRET_BYTES = 64 * 1024;

// Collects the secrets of one command line, then fills them in. Throws UsageError for a file
// that cannot be read, an empty secret, and more than one secret asked from standard input.
class SecretReader {
  public:
    // `--flag VALUE`: the value itself ("-": standard input, read by finish()). `given_as` names
    // the argument in the warning when it is not the flag (receive's CODE).
    void from_argument(const SecretSource& secret, const std::string& value, std::string& target,
                       const char* given_as = nullptr);
    // `--flag-file FILE`: read now.
    void from_file(const SecretSource& secret, const std::string& path, std::string& target);
    // Reads standard input for the secret that asked for it, then fills each of `fallbacks` that
    // no option gave from its environment variable.
    void finish(const std::vector<std::pair<const SecretSource*, std::string*>>& fallbacks);

    // Warnings for people (a secret on the command line, a secret file others can read).
    const std::vector<std::string>& warnings() const { return warnings_; }

  private:
    void _given(const SecretSource& secret);

    std::vector<std::string> given_;  // flags of the secrets given by an option
    const SecretSource* from_stdin_ = nullptr;
    std::string* stdin_target_ = nullptr;
    std::vector<std::string> warnings_;
};

// Prints the warnings on stderr, each after "velorin-cli: warning: ".
void print_warnings(const std::vector<std::string>& warnings, std::FILE* to = stderr);

}  // namespace velorin::cli
