// SPDX-License-Identifier: Apache-2.0
#include "cli/secret_options.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "cli/cli_options.hpp"

namespace velorin::cli {
namespace {

// Gathers the secrets of a command line and writes them into strings the caller owns.
// from_argument and from_file come first and note in given_ which secrets have a source; finish
// comes last, because it reads standard input and turns to the environment just for secrets not
// noted there. Text from files, standard input and the environment passes through _checked, which
// bounds its size and strips blanks, while a value on the command line is stored as given.
std::string _trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The size is checked before trimming because callers read at most one byte past the limit.
// Trimmed first, a longer file whose byte 65537 is a newline would shrink to 65536 bytes and pass,
// although its rest was never read.
std::string _checked(const SecretSource& secret, const std::string& text,
                     const std::string& where) {
    if (text.size() > MAX_SECRET_BYTES) {
        throw UsageError("The " + std::string(secret.what) + " in " + where + " is longer than " +
                         std::to_string(MAX_SECRET_BYTES) + " bytes.");
    }
    std::string value = _trimmed(text);
    if (value.empty()) {
        throw UsageError("The " + std::string(secret.what) + " in " + where + " is empty.");
    }
    return value;
}

}  // namespace

// Records the main flag whichever form was used, so --code followed by --code-file counts as
// giving the secret twice.
void SecretReader::_given(const SecretSource& secret) {
    if (std::find(given_.begin(), given_.end(), secret.flag) != given_.end()) {
        throw UsageError("Give the " + std::string(secret.what) + " once (" + secret.flag + ", " +
                         secret.file_flag + " or " + secret.environment + ").");
    }
    given_.emplace_back(secret.flag);
}

void SecretReader::from_argument(const SecretSource& secret, const std::string& value,
                                 std::string& target, const char* given_as) {
    _given(secret);
    if (value == "-") {
        if (from_stdin_ != nullptr) {
            throw UsageError(
                std::string("Only one secret can come from standard input, not both ") +
                from_stdin_->flag + " - and " + secret.flag + " -.");
        }
        // Just the addresses are kept until finish(), so the secret and the target string must
        // still exist then.
        from_stdin_ = &secret;
        stdin_target_ = &target;
        return;
    }
    target = value;
    warnings_.push_back(std::string("a ") + secret.what + " given " +
                        (given_as != nullptr ? given_as : std::string("with ") + secret.flag) +
                        " can be read by every user of this computer while the program runs; "
                        "use " +
                        secret.file_flag + " FILE, " + secret.flag +
                        " - (standard input) or the variable " + secret.environment + ".");
}

void SecretReader::from_file(const SecretSource& secret, const std::string& path,
                             std::string& target) {
    _given(secret);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw UsageError(std::string("Cannot read ") + secret.file_flag + " " + path + ": " +
                         std::strerror(errno) + ".");
    }
    std::string text;
    // One byte over the limit is asked for: a file of exactly 65536 bytes passes, and a longer one
    // shows up as 65537 bytes and is refused.
    text.resize(MAX_SECRET_BYTES + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    target = _checked(secret, text, path);
    struct stat info {};
    // Mode 0644 has the group and other read bits set and draws the warning, 0600 does not. A
    // failed stat() is passed over, as the secret has already been read.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        warnings_.push_back(path + " holds a " + secret.what +
                            " and other users may read it: chmod 600 " + path + ".");
    }
}

void SecretReader::finish(
    const std::vector<std::pair<const SecretSource*, std::string*>>& fallbacks) {
    if (from_stdin_ != nullptr) {
        std::string text;
        if (isatty(STDIN_FILENO)) {
            // Typed or pasted at a terminal: the line ends it.
            std::getline(std::cin, text);
        } else {
            text.resize(MAX_SECRET_BYTES + 1);
            std::cin.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<std::size_t>(std::cin.gcount()));
        }
        *stdin_target_ = _checked(*from_stdin_, text, "standard input");
    }
    for (const auto& [secret, target] : fallbacks) {
        if (std::find(given_.begin(), given_.end(), secret->flag) != given_.end()) {
            continue;
        }
        // A variable set to the empty string counts as unset, but one holding just blanks reaches
        // _checked and is refused as empty.
        if (const char* value = std::getenv(secret->environment); value != nullptr && *value) {
            *target = _checked(*secret, value, std::string("the variable ") + secret->environment);
        }
    }
}

void print_warnings(const std::vector<std::string>& warnings, std::FILE* to) {
    for (const std::string& warning : warnings) {
        std::fprintf(to, "velorin-cli: warning: %s\n", warning.c_str());
    }
}

}  // namespace velorin::cli
