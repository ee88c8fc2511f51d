// Errors travel as values. A Status is success or an error with a message
// meant for the place that finally reports it; Result<T> carries a value or
// such an error. Most errors are plain; the platform layer marks the two that
// callers decide on (a missing file, a name already taken) with a kind.
#pragma once

#include <optional>
#include <string>
#include <utility>

class Status {
 public:
  enum class Kind { kOK, kError, kNotFound, kExists, kBusy };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string msg) { return Status(Kind::kError, std::move(msg)); }
  static Status NotFound(std::string msg) { return Status(Kind::kNotFound, std::move(msg)); }
  static Status Exists(std::string msg) { return Status(Kind::kExists, std::move(msg)); }
  // A lock that another holder has.
  static Status Busy(std::string msg) { return Status(Kind::kBusy, std::move(msg)); }

  bool ok() const { return !msg_.has_value(); }
  Kind kind() const { return kind_; }
  bool isNotFound() const { return kind_ == Kind::kNotFound; }
  bool isExists() const { return kind_ == Kind::kExists; }
  bool isBusy() const { return kind_ == Kind::kBusy; }
  const std::string& message() const {
    static const std::string kEmpty;
    return msg_ ? *msg_ : kEmpty;
  }

 private:
  Status(Kind kind, std::string msg) : kind_(kind), msg_(std::move(msg)) {}
  Kind kind_ = Kind::kOK;
  std::optional<std::string> msg_;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}       // NOLINT: implicit by design
  Result(Status error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return error_; }
  const std::string& message() const { return error_.message(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status error_;
};
