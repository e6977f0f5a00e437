#pragma once
// Outcome of an operation that may warn or fail without stopping the server:
// a status and the texts the operation appended, in order, with no
// separators added. Results travel by value; nothing is thrown across the
// plug-in boundary.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace veltra::client {

class Result {
public:
  enum class Status : std::int32_t { Ok = 0, Warning = 1, Error = 2 };

  Result() = default;
  Result(Status status, std::string message) : mStatus(status), mMessage(std::move(message)) {}

  static Result error(std::string message) { return Result(Status::Error, std::move(message)); }
  static Result warning(std::string message = {}) { return Result(Status::Warning, std::move(message)); }

  Status status() const { return mStatus; }
  const std::string& message() const { return mMessage; }
  bool ok() const { return mStatus == Status::Ok; }

  // Raises the status to at least `status`: a later warning never hides an
  // earlier error.
  void raise(Status status) {
    if (static_cast<std::int32_t>(status) > static_cast<std::int32_t>(mStatus)) mStatus = status;
  }

  // Raises the status and appends the parts, numbers in the stream's default
  // formatting (integers plainly, doubles with six significant digits).
  // Allocates: never call on the audio thread.
  template <class... Parts>
  Result& append(Status status, const Parts&... parts) {
    raise(status);
    if constexpr (sizeof...(Parts) > 0) {
      std::ostringstream text;
      (text << ... << parts);
      mMessage += text.str();
    }
    return *this;
  }

private:
  Status mStatus = Status::Ok;
  std::string mMessage;
};

// The first result that is not Ok, or an Ok result when there is none.
inline Result firstNonOk(const Result* results, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    if (!results[i].ok()) return results[i];
  }
  return {};
}

} // namespace veltra::client
