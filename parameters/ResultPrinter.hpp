#pragma once
// How a result reaches the user: one line on the process's standard output
// (the caller passes the stream), prefixed with the plug-in name. Warnings are
// shown only when the server runs with a verbosity above 0; errors always.
// The line ends with a plain newline and is not flushed.
#include "parameters/Result.hpp"

#include <ostream>
#include <string_view>

namespace veltra::client {

void printResult(std::ostream& out, std::string_view pluginName, int verbosity, const Result& result);

} // namespace veltra::client
