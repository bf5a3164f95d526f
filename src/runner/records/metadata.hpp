#pragma once
// The metadata report of a file (`POST /api/metadata`, and embedded under
// `meta` in attachment entries): written directly in declared order, or as
// a value tree whose keys come out sorted.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::runner::records {

struct MetadataTag {
  std::string name;
  std::string value;
  bool truncated = false;  // written only when true
};

struct MetadataGroup {
  std::string name;
  std::vector<MetadataTag> tags;
};

struct NearestPlace {
  std::string city;
  std::string region;
  std::string country;
  double distance_km = 0;
  std::string bearing;
  std::string description;
};

struct GeoPosition {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude;    // left out
  std::optional<NearestPlace> place;  // left out
};

struct MetadataReport {
  std::optional<std::string> format;  // null: the bytes match no known format
  std::string reader = "none";        // "ostler", "carrel" or "none"
  std::vector<MetadataGroup> groups;
  std::optional<GeoPosition> location;  // left out

  std::string serialize() const;
  nlohmann::json to_json_value() const;
};

}  // namespace quillet::runner::records
