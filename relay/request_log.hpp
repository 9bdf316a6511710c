#pragma once

// One line per request on stderr: method, path, status, bytes in and out, milliseconds. The
// query and the headers are left out, so no key or token reaches the log.

#include <httplib.h>

namespace velorin::relay {

// Call first thing for every request (pre-routing) so that the log line can give its duration.
void mark_request_start();

void log_request(const httplib::Request& request, const httplib::Response& response);

}  // namespace velorin::relay
