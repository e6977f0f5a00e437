#pragma once
// The current values of one client's parameters, one per descriptor, stored
// inline in a fixed-capacity array: copying or assigning a set never
// allocates, so the audio thread may copy one (buffer values are shared
// references and are shared by the copy, not duplicated).
//
// Values are addressed by position (the client's position enum). Each slot
// holds every kind's field; only the field of the descriptor's kind is used,
// and a getter of another kind returns that field's neutral value.
#include "parameters/DescriptorSet.hpp"
#include "parameters/FFTSettingsValue.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace veltra::client {

class BufferAdaptor;

class ParameterSet {
public:
  ParameterSet() = default; // no descriptors, no values
  explicit ParameterSet(const DescriptorSet& descriptors) : mDescriptors(&descriptors) { resetToDefaults(); }

  const DescriptorSet& descriptors() const { return *mDescriptors; }
  Index size() const { return mDescriptors ? mDescriptors->size() : 0; }
  const ParameterDescriptor& descriptor(Index i) const { return (*mDescriptors)[i]; }

  std::int64_t longValue(Index i) const { return at(i).integer; }
  double floatValue(Index i) const { return at(i).real; }
  std::int64_t enumValue(Index i) const { return at(i).integer; }
  const std::shared_ptr<BufferAdaptor>& bufferValue(Index i) const { return at(i).buffer; }
  const FFTSettingsValue& fftValue(Index i) const { return at(i).fft; }

  void setLong(Index i, std::int64_t value) { at(i).integer = value; }
  void setFloat(Index i, double value) { at(i).real = value; }
  void setEnum(Index i, std::int64_t value) { at(i).integer = value; }
  void setBuffer(Index i, std::shared_ptr<BufferAdaptor> buffer) { at(i).buffer = std::move(buffer); }
  // Replaces the three numbers; the change tracking stays as it was.
  void setFFT(Index i, std::int64_t windowSize, std::int64_t hopSize, std::int64_t fftSize) {
    FFTSettingsValue& v = at(i).fft;
    v.windowSize = windowSize;
    v.hopSize = hopSize;
    v.fftSize = fftSize;
  }

  // Writable slots, for parsing and constraining.
  std::shared_ptr<BufferAdaptor>& bufferSlot(Index i) { return at(i).buffer; }
  FFTSettingsValue& fftSlot(Index i) { return at(i).fft; }

  // Every value back to its descriptor's default (buffers none, FFT tracking
  // remembering the defaults).
  void resetToDefaults() {
    for (Index i = 0; i < size(); ++i) {
      const ParameterDescriptor& d = descriptor(i);
      Value& v = at(i);
      v = Value{};
      v.integer = d.defaultInteger;
      v.real = d.defaultFloat;
      v.fft.windowSize = v.fft.trackedWindowSize = d.defaultFFT.windowSize;
      v.fft.hopSize = v.fft.trackedHopSize = d.defaultFFT.hopSize;
      v.fft.fftSize = v.fft.trackedFFTSize = d.defaultFFT.fftSize;
    }
  }

private:
  struct Value {
    std::int64_t integer = 0;
    double real = 0.0;
    std::shared_ptr<BufferAdaptor> buffer;
    FFTSettingsValue fft{};
  };

  Value& at(Index i) { return mValues[static_cast<std::size_t>(i)]; }
  const Value& at(Index i) const { return mValues[static_cast<std::size_t>(i)]; }

  const DescriptorSet* mDescriptors = nullptr;
  std::array<Value, kMaxParameters> mValues{};
};

} // namespace veltra::client
