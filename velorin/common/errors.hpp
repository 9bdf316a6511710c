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

// A relay request failed; see RelayClient for the message forms.
class RelayError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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
