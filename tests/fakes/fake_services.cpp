/*
 * Answers HTTP requests as two web services would, a search service fed with JSON bodies and a
 * documentation index fed with query parameters. FakeService gives its server a handler that first
 * takes a scripted reply for the request's path and otherwise calls webSearchAnswer or
 * docsIndexAnswer, which check the request, pick a route and build the body. Built-in answers
 * depend only on the request, the key and fixed data, so equal requests get equal answers. The
 * scripted queues are the state that changes, guarded by their own mutex.
 */
#include "fakes/fake_services.h"

#include <algorithm>
#include <cctype>

namespace quenra::fakes {

using nlohmann::json;

void ScriptedReplies::push(std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  queues_[std::move(path)].push_back(std::move(reply));
}

// Finds and removes the oldest reply under one lock, so two concurrent requests cannot get the
// same one. nullopt tells the handler to build the normal answer.
std::optional<Reply> ScriptedReplies::take(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(path);
  // A path keeps its empty queue after the last reply is taken, so finding the key is not enough.
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  Reply r = std::move(it->second.front());
  it->second.pop_front();
  return r;
}

void ScriptedReplies::clear() {
  std::lock_guard lock(mu_);
  queues_.clear();
}

namespace {

// ---- web search -------------------------------------------------------------------------------

// Error bodies of the web-search service: {"detail": {"error": "..."}}.
Reply searchError(int status, const std::string& message) {
  return Reply::json(status, {{"detail", {{"error", message}}}});
}

std::string hostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Null means that usage was not asked for; finish() then leaves the key out of the body.
json usageIfAsked(const json& req, int credits) {
  return req.value("include_usage", false) ? json{{"credits", credits}} : json();
}

// Adds the fields common to all successful search-service bodies. Time and request ID are
// constants, which keeps bodies comparable in tests.
json finish(json body, const json& req, int credits) {
  body["response_time"] = 0.42;
  body["request_id"] = "123e4567-e89b-12d3-a456-426614174111";
  if (json usage = usageIfAsked(req, credits); !usage.is_null()) body["usage"] = usage;
  return body;
}

Reply searchAnswer(const json& req) {
  if (!req.contains("query") || !req["query"].is_string() || req["query"].get<std::string>().empty()) {
    return searchError(400, "[400] Query is missing.");
  }
  const std::string query = req["query"];
  // Five results by default; 50 is cut to 20, and 0 is allowed and gives an empty list.
  int count = std::clamp(req.value("max_results", 5), 0, 20);
  const bool raw = req.contains("include_raw_content");
  json results = json::array();
  for (int i = 1; i <= count; ++i) {
    // Scores drop by 0.1 a rank, from 0.85 for the first result to 0.45 for the fifth. Unlike
    // raw_content, which can be null, favicon and published_date are left out when they do not
    // apply.
    json r = {{"title", "Result " + std::to_string(i) + " for " + query},
              {"url", "https://example.com/" + std::to_string(i)},
              {"content", "Snippet " + std::to_string(i) + " about " + query + "."},
              {"score", 0.95 - 0.1 * i},
              {"raw_content", raw ? json("Full text " + std::to_string(i) + " about " + query + ".") : json()},
              {"id", "r" + std::to_string(i)}};
    if (req.value("include_favicon", false)) r["favicon"] = "https://example.com/favicon.ico";
    if (req.value("topic", "") == "news") r["published_date"] = "Mon, 06 Jan 2025 09:00:00 GMT";
    results.push_back(std::move(r));
  }
  json images = json::array();
  if (req.value("include_images", false)) {
    for (int i = 1; i <= 2; ++i) {
      std::string url = "https://example.com/image" + std::to_string(i) + ".png";
      // Plain URLs unless descriptions were asked for, as the real service sends them.
      if (req.value("include_image_descriptions", false)) {
        images.push_back({{"url", url}, {"description", "Picture " + std::to_string(i)}});
      } else {
        images.push_back(url);
      }
    }
  }
  json body = {{"query", query},
               {"answer", req.contains("include_answer") ? json("An answer about " + query + ".") : json()},
               {"images", images},
               {"results", results},
               {"follow_up_questions", json()}};
  if (req.value("auto_parameters", false)) body["auto_parameters"] = {{"topic", "general"}, {"search_depth", "basic"}};
  int credits = req.value("search_depth", "basic") == "advanced" ? 2 : 1;
  return Reply::json(200, finish(std::move(body), req, credits));
}

// Takes one URL as a string or several as an array. A URL that fails goes to failed_results
// without failing the request, so the status stays 200.
Reply extractAnswer(const json& req) {
  if (!req.contains("urls")) return searchError(400, "[400] No urls provided");
  json urls = req["urls"].is_array() ? req["urls"] : json::array({req["urls"]});
  if (urls.size() > 20) return searchError(400, "Max 20 URLs are allowed.");
  json results = json::array();
  json failed = json::array();
  for (const auto& u : urls) {
    std::string url = u.get<std::string>();
    if (hostOf(url).find("blocked") != std::string::npos) {
      failed.push_back({{"url", url}, {"error", "403 Forbidden"}});
      continue;
    }
    json r = {{"url", url},
              {"raw_content", "Content of " + url + "\n\nA paragraph."},
              {"images", req.value("include_images", false) ? json::array({url + "/image.png"}) : json::array()}};
    if (req.value("include_favicon", false)) r["favicon"] = "https://" + hostOf(url) + "/favicon.ico";
    results.push_back(std::move(r));
  }
  return Reply::json(200, finish({{"results", results}, {"failed_results", failed}}, req, 1));
}

// Serves /crawl with page objects and /map with bare URL strings. Pages are made up from the host,
// so the start URL's path does not matter.
Reply crawlAnswer(const json& req, bool withContent) {
  if (!req.contains("url") || !req["url"].is_string()) return searchError(400, "[400] No starting url provided");
  std::string start = req["url"];
  std::string host = hostOf(start);
  if (host.find("unsupported") != std::string::npos) return searchError(403, "[403] URL is not supported");
  int limit = std::clamp(req.value("limit", 50), 1, 1000);
  // The pretend site has 3 pages to crawl or 10 links to map, so the default limit of 50 returns
  // them all; a limit of 2 returns 2, and 0 is raised to 1.
  int count = std::min(limit, withContent ? 3 : 10);
  json results = json::array();
  for (int i = 1; i <= count; ++i) {
    std::string url = "https://" + host + "/page-" + std::to_string(i);
    if (!withContent) {
      results.push_back(url);
      continue;
    }
    json r = {{"url", url}, {"raw_content", "Page " + std::to_string(i) + " of " + host}, {"images", json::array()}};
    if (req.value("include_favicon", false)) r["favicon"] = "https://" + host + "/favicon.ico";
    results.push_back(std::move(r));
  }
  return Reply::json(200, finish({{"base_url", host}, {"results", results}}, req, 1));
}

// ---- documentation index ----------------------------------------------------------------------

// Error bodies of the documentation index: {"error": code, "message": text}.
Reply docsError(int status, const std::string& code, const std::string& message) {
  return Reply::json(status, {{"error", code}, {"message", message}});
}

// Turns "a%20b+c" into "a b c". A percent sign without two hex digits after it, as in "%4" or
// "%G1", is copied unchanged; the digit checks also keep std::stoi from throwing.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded separator stays in its value: "q=a%26b" gives q the value
// "a&b". A name without "=" gets an empty value, and a repeated name keeps its last one.
std::map<std::string, std::string> queryParams(const std::string& raw) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', pos);
    std::string pair = raw.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    out[percentDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

struct Library {
  const char* id;
  const char* title;
  const char* description;
  int64_t tokens;
  int trust;
  double benchmark;
};

// Built on first use and kept until the program ends, so the returned reference stays valid. IDs
// carry no version, as libraryContext() expects.
const std::vector<Library>& catalogue() {
  static const std::vector<Library> libraries = {
      {"/vercel/next.js", "Next.js", "The React Framework", 824000, 10, 89.5},
      {"/websites/nextjs_org", "Next.js Docs", "Next.js documentation website", 310000, 6, 71.25},
      {"/facebook/react", "React", "A JavaScript library for building user interfaces", 500000, 10, 95.5},
      {"/numpy/numpy", "NumPy", "The fundamental package for scientific computing with Python", 420000, 9, 80},
  };
  return libraries;
}

// Makes spelling variants compare equal: "Next.js" and "next js" both become "nextjs". The casts
// are needed because the cctype functions are undefined for negative values.
std::string squash(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// libraryName must be non-empty, while query need only be present and does not affect the results.
// No match is still a 200, with an empty list.
Reply librarySearch(const std::map<std::string, std::string>& q) {
  auto name = q.find("libraryName");
  if (name == q.end() || name->second.empty()) return docsError(400, "validation_error", "Library name is required");
  if (q.find("query") == q.end()) return docsError(400, "validation_error", "Query is required");
  json results = json::array();
  for (const auto& lib : catalogue()) {
    // Matches part of a title, so "nextjs" finds both Next.js entries. A name without letters or
    // digits squashes to nothing and matches every title.
    if (squash(lib.title).find(squash(name->second)) == std::string::npos) continue;
    results.push_back({{"id", lib.id},
                       {"title", lib.title},
                       {"description", lib.description},
                       {"branch", "main"},
                       {"lastUpdateDate", "2025-01-15T10:30:00.000Z"},
                       {"state", "finalized"},
                       {"totalTokens", lib.tokens},
                       {"totalSnippets", lib.tokens / 200},
                       {"stars", 120000},
                       {"trustScore", lib.trust},
                       {"benchmarkScore", lib.benchmark},
                       {"versions", json::array({"v1.0.0"})}});
  }
  return Reply::json(200, {{"results", results}, {"searchFilterApplied", false}});
}

// The index's ID pattern: /owner/repo, optionally followed by /version or @version.
bool validLibraryId(const std::string& id) {
  if (id.empty() || id[0] != '/') return false;
  std::vector<std::string> parts;
  std::string current;
  // Runs one step past the last character so that the final part is closed like the others. Empty
  // parts, as in "/", "/a/" and "/a//b", are rejected there.
  for (size_t i = 1; i <= id.size(); ++i) {
    bool end = i == id.size();
    char c = end ? 0 : id[i];
    // "@" separates only within the second part: "/a/b@v1" has three parts, but in "/@a/b" it
    // belongs to the first and in "/a/b/v@1" to the third.
    bool separator = c == '/' || (c == '@' && parts.size() == 1);
    if (end || separator) {
      if (current.empty()) return false;
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return parts.size() == 2 || parts.size() == 3;
}

Reply libraryContext(const std::map<std::string, std::string>& q) {
  auto id = q.find("libraryId");
  if (id == q.end() || !validLibraryId(id->second)) {
    return docsError(400, "invalid_library_id", "Invalid library ID format. Expected /owner/repo");
  }
  // Reduces both version forms to the catalogue's ID: "/a/b@v1" is cut at the "@", and "/a/b/v1",
  // with its three slashes, loses the last part. The version itself is not checked.
  std::string base = id->second.substr(0, id->second.find_first_of("@", 1));
  if (std::count(base.begin(), base.end(), '/') > 2) base = base.substr(0, base.rfind('/'));
  bool known = std::any_of(catalogue().begin(), catalogue().end(), [&](const Library& l) { return base == l.id; });
  if (!known) return docsError(404, "library_not_found", "Library \"" + id->second + "\" not found.");
  std::string topic = q.count("query") ? q.at("query") : "";
  if (q.count("type") && q.at("type") == "json") {
    json body = {{"codeSnippets",
                  json::array({{{"codeTitle", "Example for " + topic},
                                {"codeDescription", "Shows " + topic},
                                {"codeLanguage", "typescript"},
                                {"codeTokens", 150},
                                {"codeId", "https://github.com" + base + "/blob/main/docs/a.mdx#_snippet_0"},
                                {"pageTitle", "Guide"},
                                {"codeList", json::array({{{"language", "typescript"}, {"code", "export {}\n"}}})}}})},
                 {"infoSnippets", json::array({{{"pageId", "https://github.com" + base + "/blob/main/docs/a.mdx"},
                                                {"breadcrumb", "Guide > Topic"},
                                                {"content", "About " + topic + "."},
                                                {"contentTokens", 20}}})}};
    return Reply::json(200, body);
  }
  std::string text = "### Example for " + topic + "\n\nSource: https://github.com" + base +
                     "/blob/main/docs/a.mdx\n\nShows " + topic + ".\n\n```typescript\nexport {}\n```\n\n" +
                     std::string(32, '-') + "\n\n### Another snippet\n\nSource: https://github.com" + base +
                     "/blob/main/docs/b.mdx\n\nMore about " + topic + ".\n";
  return Reply::text(200, text);
}

}  // namespace

// The order of checks decides the status when several things are wrong: method, key, body, route.
// An unknown path gives 404 only to a POST with the right key and a JSON object.
Reply webSearchAnswer(const RecordedRequest& request, const std::string& apiKey) {
  if (request.method != "POST") return searchError(405, "Method Not Allowed");
  if (request.header("Authorization") != "Bearer " + apiKey) {
    return searchError(401, "Unauthorized: missing or invalid API key.");
  }
  // With exceptions off, bad JSON comes back as a discarded value. Valid JSON such as [1] is
  // refused too, because the route functions look up keys by name.
  json req = json::parse(request.body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return searchError(400, "Invalid JSON body");
  const std::string path = request.path();
  if (path == "/search") return searchAnswer(req);
  if (path == "/extract") return extractAnswer(req);
  if (path == "/crawl") return crawlAnswer(req, true);
  if (path == "/map") return crawlAnswer(req, false);
  return searchError(404, "Not Found");
}

// The key may be left out but must be right if sent, and it is checked before the route. A wrong
// method gives the same 404 as an unknown path.
Reply docsIndexAnswer(const RecordedRequest& request, const std::string& apiKey) {
  if (request.hasHeader("Authorization") && request.header("Authorization") != "Bearer " + apiKey) {
    return docsError(401, "invalid_api_key",
                     "Invalid API key. Please check your API key. API keys should start with 'ctx7sk' prefix.");
  }
  auto q = queryParams(request.query());
  const std::string path = request.path();
  if (request.method == "GET" && path == "/api/v2/libs/search") return librarySearch(q);
  if (request.method == "GET" && path == "/api/v2/context") return libraryContext(q);
  return docsError(404, "not_found", "Not found");
}

// kind_ and apiKey_ are set before the server exists because its handler reads them. The handler
// keeps this, so the object must stay in place, which the mutex inside scripted_ enforces by
// ruling out copies and moves. server_ is declared last and so destroyed first, while the members
// its handler uses still exist.
FakeService::FakeService(FakeKind kind, std::string apiKey, FakeHttpServer::Options options)
    : kind_(kind), apiKey_(std::move(apiKey)) {
  server_ = std::make_unique<FakeHttpServer>(
      [this](const RecordedRequest& request) {
        // Scripts come before every check, so a request with a wrong key or method uses one up
        // too. For the documentation index the scripted path includes "/api/v2".
        if (auto scripted = scripted_.take(request.path())) return *scripted;
        return kind_ == FakeKind::WebSearch ? webSearchAnswer(request, apiKey_) : docsIndexAnswer(request, apiKey_);
      },
      std::move(options));
}

std::string FakeService::baseUrl() const {
  return server_->baseUrl() + (kind_ == FakeKind::DocsIndex ? "/api/v2" : "");
}

// Scripts and recorded requests are cleared in two separate steps, so call this while no request
// is in flight. The server object is kept.
void FakeService::reset() {
  scripted_.clear();
  server_->clearRequests();
}

}  // namespace quenra::fakes
