#pragma once
// The names a plug-in registers, derived from its name once, on first use
// (thread-safe static initialisation), and kept for the life of the process:
// the server keeps the pointers it is given.
#include <string>

namespace veltra::client {

struct CommandNames {
  explicit CommandNames(const std::string& name)
      : plugin(name), create(name + "/new"), setParams(name + "/setParams"), free(name + "/free"),
        analyze(name + "/" + "analyze"), flush(name + "/flush"), queryUnit(name + "Query"),
        version("/" + name + "/version"), createReply("/" + create), freeReply("/" + free),
        analyzeReply("/" + analyze) {}

  std::string plugin;
  std::string create;
  std::string setParams;
  std::string free;
  std::string analyze;
  std::string flush;
  std::string queryUnit;
  std::string version;
  // Addresses of the replies to the sender.
  std::string createReply;
  std::string freeReply;
  std::string analyzeReply;
};

// One set per plug-in definition.
template <class Definition>
const CommandNames& commandNames() {
  static const CommandNames names{std::string(Definition::name)};
  return names;
}

} // namespace veltra::client
