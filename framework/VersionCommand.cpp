/*
 * Streams the name and kBuildId as one line; std::endl also flushes.
 */
#include "framework/VersionCommand.hpp"

#include "framework/BuildId.hpp"

namespace veltra::client {

void printVersion(std::ostream& out) { out << "Norvane Toolkit: version " << kBuildId << std::endl; }

} // namespace veltra::client
