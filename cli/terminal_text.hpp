// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace velorin::cli {

// `text` made safe to print to a terminal: whatever could steer the terminal or hide what the
// text says is shown as a visible escape instead. That is every C0 control (\n, \r and \t as
// such, the rest as \xHH; the caller adds the line breaks its output needs), DEL as \x7f, each
// byte that is not part of well-formed UTF-8 as \xHH, and the C1 controls, the bidirectional
// marks, embeddings, overrides and isolates and the Unicode line and paragraph separators as
// \uHHHH. Everything else, backslashes included, passes unchanged. For text that others chose:
// peer names, chat texts, file names and the relay's or API service's messages.
std::string terminal_safe_text(std::string_view text);

}  // namespace velorin::cli
