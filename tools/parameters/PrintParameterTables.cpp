// Prints the parameter tables of the three plug-ins as JSON, read from their
// real descriptor sets. parameter_files.py beside this file writes the
// language classes and the test harness's tables from this output and checks
// the help files against it, so that the descriptor tables stay the one list
// of slots, names, defaults and options.
#include "clients/graphgrain/GraphGrainParameters.hpp"
#include "clients/graphloop/GraphLoopParameters.hpp"
#include "clients/graphplay/GraphPlayParameters.hpp"

#include <charconv>
#include <iostream>
#include <string>

namespace {

using namespace veltra::client;

struct PluginTable {
  const char* name;
  const DescriptorSet& descriptors;
};

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out + '"';
}

// The shortest text that reads back as the same double, always with a point
// or an exponent, so that a reader keeps 0.0 a real number and not an integer.
std::string number(double value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string text(digits, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

const char* kindName(ParamKind kind) {
  switch (kind) {
  case ParamKind::Long: return "Long";
  case ParamKind::Float: return "Float";
  case ParamKind::Enum: return "Enum";
  case ParamKind::Buffer: return "Buffer";
  case ParamKind::FFTSettings: return "FFTSettings";
  }
  return "";
}

// The default as JSON: a number, null for a buffer (none), or the FFT
// settings' window, hop and FFT size.
std::string defaultValue(const ParameterDescriptor& d) {
  switch (d.kind) {
  case ParamKind::Long:
  case ParamKind::Enum: return std::to_string(d.defaultInteger);
  case ParamKind::Float: return number(d.defaultFloat);
  case ParamKind::Buffer: return "null";
  case ParamKind::FFTSettings:
    return "[" + std::to_string(d.defaultFFT.windowSize) + ", " + std::to_string(d.defaultFFT.hopSize) + ", " +
           std::to_string(d.defaultFFT.fftSize) + "]";
  }
  return "null";
}

std::string options(const ParameterDescriptor& d) {
  std::string out = "[";
  for (Index i = 0; i < d.optionCount; ++i) {
    out += (i > 0 ? ", " : "") + quoted(d.options[static_cast<std::size_t>(i)]);
  }
  return out + "]";
}

void print(const PluginTable& plugin, bool last) {
  std::cout << "  {\"name\": " << quoted(plugin.name) << ", \"slots\": " << plugin.descriptors.slotCount()
            << ", \"parameters\": [\n";
  for (Index i = 0; i < plugin.descriptors.size(); ++i) {
    const ParameterDescriptor& d = plugin.descriptors[i];
    std::cout << "    {\"name\": " << quoted(d.name) << ", \"displayName\": " << quoted(d.displayName)
              << ", \"kind\": \"" << kindName(d.kind) << "\", \"slots\": " << d.slots
              << ", \"default\": " << defaultValue(d) << ", \"options\": " << options(d) << "}"
              << (i + 1 < plugin.descriptors.size() ? ",\n" : "\n");
  }
  std::cout << "  ]}" << (last ? "\n" : ",\n");
}

} // namespace

int main() {
  const PluginTable plugins[] = {
      {"VeltraGraphGrain", graphgrain::graphGrainDescriptors()},
      {"VeltraGraphLoop", graphloop::graphLoopDescriptors()},
      {"VeltraGraphPlay", graphplay::graphPlayDescriptors()},
  };
  std::cout << "[\n";
  for (std::size_t i = 0; i < std::size(plugins); ++i) print(plugins[i], i + 1 == std::size(plugins));
  std::cout << "]\n";
  return 0;
}
