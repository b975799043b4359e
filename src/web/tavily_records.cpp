/*
 * Brings two loosely typed parts of a search answer, the image list and the response time, into
 * fixed types, testing each JSON type before reading it.
 */
#include "web/tavily_records.h"

#include <cstdlib>

namespace quenra::web {

std::vector<TavilyImage> imagesOf(const std::vector<Json>& raw) {
  std::vector<TavilyImage> out;
  out.reserve(raw.size());
  for (const auto& item : raw) {
    if (item.is_string()) {
      out.push_back(TavilyImage{item.get<std::string>(), std::nullopt});
    } else if (item.is_object() && item.contains("url") && item["url"].is_string()) {
      TavilyImage image{item["url"].get<std::string>(), std::nullopt};
      // A description that is missing or not a string leaves the image in place without one.
      if (auto d = item.find("description"); d != item.end() && d->is_string()) image.description = d->get<std::string>();
      out.push_back(std::move(image));
    }
  }
  return out;
}

double responseTimeSeconds(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // strtod leaves end at the start when it reads no number, so "1.5s" gives 1.5 while "abc"
    // falls through to 0.
    if (end != text.c_str()) return seconds;
  }
  return 0;
}

}  // namespace quenra::web
