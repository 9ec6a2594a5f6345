// The service's error hierarchy. Every failure inside the service is one of these; the REST layer
// turns them into a reply envelope and status. Safe to use from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace trel {

// Base of every error the service raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A named thing (network, record, file) does not exist.
class NotFound : public Error {
 public:
  using Error::Error;
};

// The request conflicts with the current state (a running network, a name in use).
class Conflict : public Error {
 public:
  using Error::Error;
};

// A client's input is malformed or out of range.
class BadRequest : public Error {
 public:
  using Error::Error;
};

// The database layer failed.
class StorageError : public Error {
 public:
  using Error::Error;
};

// The key-value store failed or could not be reached.
class KvError : public Error {
 public:
  using Error::Error;
};

// An operation waited longer than its limit.
class Timeout : public Error {
 public:
  using Error::Error;
};

// Bytes could not be decoded (truncated, inconsistent counts, unknown layout).
class DecodeError : public Error {
 public:
  using Error::Error;
};

// A value does not fit the field or header it is encoded into.
class EncodeError : public Error {
 public:
  using Error::Error;
};

// A child process could not be started or waited for.
class ProcessError : public Error {
 public:
  using Error::Error;
};

}  // namespace trel
