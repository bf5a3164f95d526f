#include "carrel/error.hpp"

namespace quillet::carrel {

std::string CarrelError::to_string() const {
  std::string out = message_;
  for (const CarrelError* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace quillet::carrel
