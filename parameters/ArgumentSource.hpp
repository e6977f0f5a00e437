#pragma once
// Where parameter values are read from: the arguments of a command or the
// control inputs of a query unit, one value after the other. Both readings
// consume one argument; a value of a type they cannot take (a string, a blob)
// is skipped and read as the fallback, and lastNonNumber() says what it was.
#include <cstdint>

namespace veltra::client {

class ArgumentSource {
public:
  virtual ~ArgumentSource() = default;
  // True when no argument is left.
  virtual bool exhausted() const = 0;
  // An integer is taken, a float truncated toward zero (saturated to the
  // 32-bit range); anything else gives `fallback`.
  virtual std::int64_t readInteger(std::int64_t fallback) = 0;
  // A float is widened, an integer converted; anything else gives `fallback`.
  virtual double readFloat(double fallback) = 0;
  // What the last reading met instead of a number ("a string", "a blob",
  // ...; a static text), or null when it took a number or found nothing.
  // Controls are always numbers.
  virtual const char* lastNonNumber() const { return nullptr; }

protected:
  ArgumentSource() = default;
  ArgumentSource(const ArgumentSource&) = default;
  ArgumentSource& operator=(const ArgumentSource&) = default;
};

// Float to integer as the server's arguments and controls arrive: truncation
// toward zero, saturated to the 32-bit range (OSC integers are 32-bit), NaN 0.
inline std::int64_t truncateToInteger(double value) {
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483648LL;
  return static_cast<std::int64_t>(value);
}

} // namespace veltra::client
