#pragma once
// The names a plug-in registers, derived from its name once, on first use
// (thread-safe static initialisation), and kept for the life of the process:
// the server keeps the pointers it is given.
//
// scsynth refuses plug-in command names of 32 bytes or more (its name
// records hold 31 characters), and a refused command answers "/fail": the
// background analysis is therefore "<Name>/analyzeInBg", which fits the
// longest plug-in name.
#include <cstddef>
#include <string>

namespace veltra::client {

// The longest name scsynth registers as a plug-in command.
inline constexpr std::size_t kMaxPluginCommandName = 31;

struct CommandNames {
  explicit CommandNames(const std::string& name)
      : plugin(name), create(name + "/new"), setParams(name + "/setParams"), free(name + "/free"),
        analyze(name + "/" + "analyze"), flush(name + "/flush"), queryUnit(name + "Query"),
        version("/" + name + "/version"), analyzeInBackground(name + "/analyzeInBg"),
        frames(name + "/frames"), loops(name + "/loops"), write(name + "/write"), read(name + "/read"),
        createReply("/" + create), freeReply("/" + free), analyzeReply("/" + analyze),
        progressReply("/" + name + "/progress"), framesReply("/" + frames), loopsReply("/" + loops),
        writeReply("/" + write), readReply("/" + read) {}

  std::string plugin;
  std::string create;
  std::string setParams;
  std::string free;
  std::string analyze;
  std::string flush;
  std::string queryUnit;
  std::string version;
  std::string analyzeInBackground;
  std::string frames; // the live model's facts, for clients that offer them
  std::string loops;
  std::string write; // the newest model to a file, and a model from one
  std::string read;
  // Addresses of the replies to the sender.
  std::string createReply;
  std::string freeReply;
  std::string analyzeReply;  // also the reply of a background analysis
  std::string progressReply; // a background analysis's progress
  std::string framesReply;
  std::string loopsReply;
  std::string writeReply;
  std::string readReply;
};

// One set per plug-in definition.
template <class Definition>
const CommandNames& commandNames() {
  static const CommandNames names{std::string(Definition::name)};
  return names;
}

} // namespace veltra::client
