#pragma once
// The model slots of a plain client, as the plain design has them: the
// analysis copies the model it built into `freshModel` and raises the flag;
// the audio side swaps live and fresh when it sees the flag.
#include <utility>

namespace veltra::reference {

template <class Model>
struct LiteralClientSlots {
  Model liveModel{};
  Model freshModel{};
  bool freshModelReady = false;

  void publish(const Model& model) {
    freshModel = model;
    freshModelReady = true;
  }

  void takeOver() {
    if (!freshModelReady) return;
    std::swap(liveModel, freshModel);
    freshModelReady = false;
  }
};

} // namespace veltra::reference
