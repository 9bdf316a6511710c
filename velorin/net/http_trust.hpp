// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

namespace velorin {

// Makes the HTTPS requests of `handle` trust the system's roots plus the PEM bundle named by
// VELORIN_CA_FILE. Where libcurl speaks TLS through this process's OpenSSL, every connection
// shares one certificate store, read once per process: reading the roots for each connection
// would cost tens of milliseconds and about a megabyte each. Throws HttpError for an `https`
// request when the bundle named by VELORIN_CA_FILE cannot be read.
void configure_trust(CURL* handle, bool https);

}  // namespace velorin
