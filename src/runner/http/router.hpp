#pragma once
// Routes by exact path, one method each ({name} matches one path segment),
// with a fallback for every path no route has, 405 for a path whose route
// has another method, and layers that wrap every route and the fallback.
// Layers are added from the inside out, like an onion: the last one added
// sees the request first.
#include <string>
#include <vector>

#include "runner/http/message.hpp"

namespace quillet::runner::http {

class Router {
 public:
  // A GET route answers HEAD as well (the body is not sent).
  Router& route(std::string method, std::string path, Handler handler);
  Router& fallback(Handler handler);
  Router& layer(Middleware middleware);
  // The finished service. The router may be dropped afterwards.
  Handler build() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{id}" for a parameter
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<Middleware> layers_;
};

}  // namespace quillet::runner::http
