/*
 * Chooses the output by status: an Ok result prints nothing even if it carries text, and an error
 * ignores the verbosity that can silence a warning.
 */
#include "parameters/ResultPrinter.hpp"

namespace veltra::client {

void printResult(std::ostream& out, std::string_view pluginName, int verbosity, const Result& result) {
  switch (result.status()) {
  case Result::Status::Ok:
    return;
  case Result::Status::Warning:
    if (verbosity > 0) out << "WARNING: " << pluginName << " - " << result.message() << '\n';
    return;
  case Result::Status::Error:
    out << "ERROR: " << pluginName << " - " << result.message() << '\n';
    return;
  }
}

} // namespace veltra::client
