// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "client_gui/logic/transfer_record.hpp"

// When Retry can fetch a file again. A retry downloads what the sender left on the relay, so it
// works only for an incoming file whose sender may still serve it: not after a decline (the
// sender stops), nor after a cancel that removed the chunks.
namespace velorin {

// What the window knows beside the row itself.
struct RetryContext {
    bool offer_kept = false;  // the file's offer is still stored
    bool session = false;     // a session exists to download through
};

// Why Retry cannot work for the row, for people; empty when it can.
std::string retry_blocker(const TransferRecord& record, const RetryContext& context);

// The first line of the row's tooltip for a row that ended for good, saying why nothing more can
// be done with it ("You declined this file. ..."); empty for any other row.
std::string ended_row_reason(const TransferRecord& record);

}  // namespace velorin
