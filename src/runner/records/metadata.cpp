#include "runner/records/metadata.hpp"

#include <cmath>

#include "json_record/writer.hpp"

namespace quillet::runner::records {

using json_record::JsonWriter;

namespace {

nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

std::string MetadataReport::serialize() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("format");
  if (format) {
    w.string(*format);
  } else {
    w.null();
  }
  w.member("reader", reader).key("groups").begin_array();
  for (const auto& g : groups) {
    w.begin_object().member("name", g.name).key("tags").begin_array();
    for (const auto& t : g.tags) {
      w.begin_object().member("name", t.name).member("value", t.value);
      if (t.truncated) w.member("truncated", true);
      w.end_object();
    }
    w.end_array().end_object();
  }
  w.end_array();
  if (location) {
    const auto& l = *location;
    w.key("location").begin_object().member_f64("latitude", l.latitude).member_f64("longitude", l.longitude);
    if (l.altitude) w.member_f64("altitude", *l.altitude);
    if (l.place) {
      const auto& p = *l.place;
      w.key("place")
          .begin_object()
          .member("city", p.city)
          .member("region", p.region)
          .member("country", p.country)
          .member_f64("distance_km", p.distance_km)
          .member("bearing", p.bearing)
          .member("description", p.description)
          .end_object();
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

nlohmann::json MetadataReport::to_json_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["format"] = format ? nlohmann::json(*format) : nlohmann::json(nullptr);
  out["reader"] = reader;
  auto groups_json = nlohmann::json::array();
  for (const auto& g : groups) {
    auto tags = nlohmann::json::array();
    for (const auto& t : g.tags) {
      nlohmann::json tag = {{"name", t.name}, {"value", t.value}};
      if (t.truncated) tag["truncated"] = true;
      tags.push_back(std::move(tag));
    }
    groups_json.push_back({{"name", g.name}, {"tags", std::move(tags)}});
  }
  out["groups"] = std::move(groups_json);
  if (location) {
    const auto& l = *location;
    nlohmann::json loc = {{"latitude", number_or_null(l.latitude)}, {"longitude", number_or_null(l.longitude)}};
    if (l.altitude) loc["altitude"] = number_or_null(*l.altitude);
    if (l.place) {
      const auto& p = *l.place;
      loc["place"] = {{"city", p.city},       {"region", p.region},   {"country", p.country},
                      {"distance_km", number_or_null(p.distance_km)}, {"bearing", p.bearing},
                      {"description", p.description}};
    }
    out["location"] = std::move(loc);
  }
  return out;
}

}  // namespace quillet::runner::records
