// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdexcept>
#include <string>

namespace velorin {

// User-supplied text (pairing codes, invites, saved contacts) that does not parse.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A cryptographic check or operation failed; the message is one of the fixed texts.
class CryptoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A relay request failed; see RelayClient for the message forms. A transient failure (the relay
// busy or its store unavailable, 503, or its connections refused or dropped unanswered) is worth
// waiting out; `retry_after_seconds` is the pause the relay asked for (0: none).
class RelayError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    RelayError(const std::string& message, bool transient, double retry_after_seconds = 0.0)
        : std::runtime_error(message),
          transient_(transient),
          retry_after_seconds_(retry_after_seconds) {}

    bool transient() const { return transient_; }
    double retry_after_seconds() const { return retry_after_seconds_; }

  private:
    bool transient_ = false;
    double retry_after_seconds_ = 0.0;
};

// A request that got no answer: name resolution, connection, TLS, a stalled or broken transfer,
// or an answer beyond the size cap. The message is the network layer's own description.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The connection was refused, or dropped before an answer came (a server going down or
// restarting): worth trying again once it is back.
class HttpConnectionFailed : public HttpError {
  public:
    using HttpError::HttpError;
};

// The answer was larger than the request's `max_response_bytes`.
class HttpResponseTooLarge : public HttpError {
  public:
    using HttpError::HttpError;
};

// An API service request failed.
class ApiError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A transfer was cancelled on this side; it ends the transfer quietly, never as an error.
class TransferCancelled : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace velorin
