#include "config/file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record.h"

namespace quenra::config {

namespace {

// ---- decoding ------------------------------------------------------------------------------

// Names the JSON type only, never the value: a number given where a password belongs must not
// reach the error text.
Error typeError(const Json& v, const std::string& path, std::string_view want) {
  return Error::plain("json: cannot unmarshal " + record::jsonKind(v) + " into field " + path + " of type " +
                      std::string(want));
}

std::string childPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Reads the fields of one JSON object. Keys match without regard to letter case, an exact match
// winning; absent keys and nulls leave the target as it is; unknown keys are ignored. After the first
// failure further reads do nothing, so a decoder lists its fields and asks for status() once.
class FieldReader {
 public:
  FieldReader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  // The value of the key, or null when it is absent or JSON null.
  const Json* find(std::string_view key) const {
    const Json* item = record::findKey(object_, key, kKeyMatching);
    return item == nullptr || item->is_null() ? nullptr : item;
  }

  void read(std::string_view key, std::string& out) {
    if (const Json* v = next(key)) {
      if (v->is_string()) out = v->get_ref<const std::string&>();
      else failWith(typeError(*v, childPath(path_, key), "string"));
    }
  }

  void read(std::string_view key, bool& out) {
    if (const Json* v = next(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else failWith(typeError(*v, childPath(path_, key), "boolean"));
    }
  }

  void read(std::string_view key, int64_t& out) {
    if (const Json* v = next(key)) readInteger(*v, childPath(path_, key), out);
  }

  void read(std::string_view key, std::optional<int64_t>& out) {
    if (const Json* v = next(key)) {
      int64_t number = 0;
      if (readInteger(*v, childPath(path_, key), number)) out = number;
    }
  }

  void read(std::string_view key, std::map<std::string, std::string>& out) {
    const Json* v = next(key);
    if (v == nullptr) return;
    std::string path = childPath(path_, key);
    if (!v->is_object()) return failWith(typeError(*v, path, "object"));
    std::map<std::string, std::string> items;
    for (const auto& [name, item] : v->items()) {
      if (item.is_string()) items[name] = item.get<std::string>();
      else if (item.is_null()) items[name] = "";
      else return failWith(typeError(item, path + "." + name, "string"));
    }
    out = std::move(items);
  }

  bool ok() const { return !error_.has_value(); }
  void failWith(Error e) {
    if (!error_) error_ = std::move(e);
  }
  Status status() const {
    if (error_) return fail(*error_);
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  static constexpr record::DecodeOptions kKeyMatching{.caseInsensitiveKeys = true};

  const Json* next(std::string_view key) { return ok() ? find(key) : nullptr; }

  bool readInteger(const Json& v, const std::string& path, int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return true;
    }
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(u);
        return true;
      }
      failWith(Error::plain("json: cannot unmarshal number into field " + path +
                            " of type integer: value out of range"));
      return false;
    }
    failWith(typeError(v, path, "integer"));
    return false;
  }

  const Json& object_;
  std::string path_;
  std::optional<Error> error_;
};

Status decodeResearch(const Json& v, const std::string& path, ResearchConfig& out) {
  if (!v.is_object()) return fail(typeError(v, path, "object"));
  FieldReader r(v, path);
  r.read("provider", out.provider);
  r.read("base_url", out.baseURL);
  r.read("api_key", out.apiKey);
  r.read("model", out.model);
  r.read("context_window_tokens", out.contextWindowTokens);
  return r.status();
}

Status decodeAdvisor(const Json& v, const std::string& path, AdvisorConfig& out) {
  if (!v.is_object()) return fail(typeError(v, path, "object"));
  FieldReader r(v, path);
  r.read("provider", out.provider);
  r.read("base_url", out.baseURL);
  r.read("api_key", out.apiKey);
  r.read("model", out.model);
  r.read("max_turns", out.maxTurns);
  r.read("max_tool_turns", out.maxToolTurns);
  r.read("idle_ttl_mins", out.idleTTLMins);
  r.read("db_path", out.dbPath);
  return r.status();
}

Status decodeDatabase(const Json& v, const std::string& path, DatabaseConfig& out) {
  if (!v.is_object()) return fail(typeError(v, path, "object"));
  FieldReader r(v, path);
  r.read("name", out.name);
  r.read("description", out.description);
  // The kind forgives anything it does not recognise, even a non-string: the normaliser then reports
  // the entry by name, which says more than a type error would.
  if (const Json* kind = r.find("kind"); kind != nullptr && kind->is_string() && r.ok()) {
    DatabaseKind parsed = parseDatabaseKind(kind->get_ref<const std::string&>());
    if (parsed != DatabaseKind::Unknown) out.kind = parsed;
  }
  r.read("host", out.host);
  r.read("port", out.port);
  r.read("user", out.user);
  r.read("password", out.password);
  r.read("database", out.database);
  r.read("params", out.params);
  r.read("confirm_destructive", out.confirmDestructive);
  return r.status();
}

Status decodeSSHServer(const Json& v, const std::string& path, SSHServerConfig& out) {
  if (!v.is_object()) return fail(typeError(v, path, "object"));
  FieldReader r(v, path);
  r.read("name", out.name);
  r.read("description", out.description);
  r.read("host", out.host);
  r.read("port", out.port);
  r.read("user", out.user);
  r.read("password", out.password);
  r.read("key_file", out.keyFile);
  r.read("insecure_ignore_host_key", out.insecureIgnoreHostKey);
  return r.status();
}

Status decodeRedis(const Json& v, const std::string& path, RedisConfig& out) {
  if (!v.is_object()) return fail(typeError(v, path, "object"));
  FieldReader r(v, path);
  r.read("name", out.name);
  r.read("description", out.description);
  r.read("host", out.host);
  r.read("port", out.port);
  r.read("user", out.user);
  r.read("password", out.password);
  r.read("database", out.database);
  r.read("tls", out.tls);
  return r.status();
}

// Decodes an array of entries; a null element is an entry with every field at its default.
template <class Entry>
Status decodeEntries(const FieldReader& top, std::string_view key,
                     Status (*decodeOne)(const Json&, const std::string&, Entry&), std::vector<Entry>& out) {
  const Json* list = top.find(key);
  if (list == nullptr) return {};
  if (!list->is_array()) return fail(typeError(*list, std::string(key), "array"));
  for (size_t i = 0; i < list->size(); ++i) {
    Entry entry{};
    const Json& item = (*list)[i];
    if (!item.is_null()) {
      if (auto s = decodeOne(item, std::string(key) + "[" + std::to_string(i) + "]", entry); !s) return s;
    }
    out.push_back(std::move(entry));
  }
  return {};
}

// Normalises the entries in order into a fresh map; a later entry replaces an earlier one of the
// same name. Strict mode stops at the first rejected entry; lenient mode reports and skips it.
template <class Entry>
Status storeEntries(std::vector<Entry> entries, MessageResult<Entry> (*normalize)(Entry), bool strict,
                    std::map<std::string, Entry>& out) {
  std::map<std::string, Entry> stored;
  for (auto& entry : entries) {
    auto normalized = normalize(std::move(entry));
    if (!normalized) {
      if (strict) return fail(Error::kinded(ErrorKind::Configuration, normalized.error()));
      logLine("quenra: " + normalized.error() + ", entry will be skipped");
      continue;
    }
    std::string name = normalized->name;
    stored.insert_or_assign(std::move(name), std::move(*normalized));
  }
  out = std::move(stored);
  return {};
}

// nlohmann's reasons end with an excerpt of the input ("last read: '...'"), which may be part of a
// password or an API key; the line and column are enough to find the problem.
std::string withoutInputExcerpt(std::string reason) {
  static constexpr std::string_view kMarker = "; last read: '";
  size_t start = reason.find(kMarker);
  if (start == std::string::npos) return reason;
  size_t end = reason.rfind("'; expected ");
  if (end != std::string::npos && end >= start + kMarker.size()) return reason.erase(start, end + 1 - start);
  return reason.erase(start);
}

// ---- reading -------------------------------------------------------------------------------

enum class ReadOutcome { Read, Missing };

std::filesystem::path nativePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

Result<ReadOutcome> readWholeFile(const std::string& path, std::string& out) {
  std::error_code ec;
  auto p = nativePath(path);
  auto status = std::filesystem::status(p, ec);
  if (status.type() == std::filesystem::file_type::not_found) return ReadOutcome::Missing;
  if (ec) return fail(Error::plain("stat " + path + ": " + ec.message()));
  if (status.type() == std::filesystem::file_type::directory) {
    return fail(Error::plain("read " + path + ": is a directory"));
  }
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    int err = errno;
    return fail(Error::plain("open " + path + ": " + (err != 0 ? std::strerror(err) : "cannot open file")));
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) return fail(Error::plain("read " + path + ": read failed"));
  out = std::move(contents).str();
  return ReadOutcome::Read;
}

}  // namespace

// ---- normalisers ---------------------------------------------------------------------------

MessageResult<DatabaseConfig> normalizeDatabaseConfig(DatabaseConfig entry) {
  if (entry.name.empty()) return tl::make_unexpected("database entry missing 'name'");
  if (entry.kind == DatabaseKind::Unknown) {
    return tl::make_unexpected(strprintf("database %s: missing or unknown 'kind'", quote(entry.name).c_str()));
  }
  if (entry.port == 0) entry.port = databaseKindDefaultPort(entry.kind);
  // A SQLite database is a file: whatever port it names is never used.
  if (entry.kind != DatabaseKind::SQLite && (entry.port < 1 || entry.port > 65535)) {
    return tl::make_unexpected(strprintf("database %s: port %lld out of range (1-65535)", quote(entry.name).c_str(),
                                         static_cast<long long>(entry.port)));
  }
  if (entry.host.empty()) entry.host = "127.0.0.1";
  return entry;
}

MessageResult<SSHServerConfig> normalizeSSHServerConfig(SSHServerConfig entry) {
  if (entry.name.empty()) return tl::make_unexpected("SSH server entry missing 'name'");
  std::string name = quote(entry.name);
  if (entry.host.empty()) return tl::make_unexpected(strprintf("SSH server %s: missing 'host'", name.c_str()));
  if (entry.user.empty()) return tl::make_unexpected(strprintf("SSH server %s: missing 'user'", name.c_str()));
  if (entry.password.empty() && entry.keyFile.empty()) {
    return tl::make_unexpected(strprintf("SSH server %s: must provide 'password' or 'key_file'", name.c_str()));
  }
  if (entry.port == 0) entry.port = 22;
  if (entry.port < 1 || entry.port > 65535) {
    return tl::make_unexpected(strprintf("SSH server %s: port %lld out of range (1-65535)", name.c_str(),
                                         static_cast<long long>(entry.port)));
  }
  return entry;
}

MessageResult<RedisConfig> normalizeRedisConfig(RedisConfig entry) {
  if (entry.name.empty()) return tl::make_unexpected("Redis entry missing 'name'");
  std::string name = quote(entry.name);
  if (entry.host.empty()) entry.host = "127.0.0.1";
  if (entry.port == 0) entry.port = 6379;
  if (entry.port < 1 || entry.port > 65535) {
    return tl::make_unexpected(
        strprintf("Redis %s: port %lld out of range (1-65535)", name.c_str(), static_cast<long long>(entry.port)));
  }
  if (entry.database < 0 || entry.database > 255) {
    return tl::make_unexpected(strprintf("Redis %s: database %lld out of range (0-255)", name.c_str(),
                                         static_cast<long long>(entry.database)));
  }
  return entry;
}

// ---- decoding ------------------------------------------------------------------------------

Status unmarshalInto(Config& config, std::string_view data, bool strict) {
  auto parsed = parseJson(data);
  if (!parsed) return fail(Error::plain(withoutInputExcerpt(parsed.error().text())));
  const Json& root = *parsed;
  if (root.is_null()) return {};  // like an object without keys
  if (!root.is_object()) {
    return fail(Error::plain("json: cannot unmarshal " + record::jsonKind(root) + " into a configuration object"));
  }
  FieldReader top(root, "");

  // First the single settings, straight into the Config.
  top.read("agent_tools", config.agentTools);
  if (const Json* research = top.find("research"); research != nullptr && top.ok()) {
    ResearchConfig value = config.research.value_or(ResearchConfig{});
    if (auto s = decodeResearch(*research, "research", value); !s) return s;
    config.research = std::move(value);
  }
  if (const Json* advisor = top.find("advisor"); advisor != nullptr && top.ok()) {
    AdvisorConfig value = config.advisor.value_or(AdvisorConfig{});
    if (auto s = decodeAdvisor(*advisor, "advisor", value); !s) return s;
    config.advisor = std::move(value);
  }
  top.read("web_search_api_key", config.webSearchAPIKey);
  top.read("docs_api_key", config.docsAPIKey);
  if (auto s = top.status(); !s) return s;

  // Then the connection lists, decoded whole before any entry is checked: a value of the wrong type
  // anywhere rejects the file before any entry does.
  std::vector<DatabaseConfig> databases;
  std::vector<SSHServerConfig> sshServers;
  std::vector<RedisConfig> redisInstances;
  if (auto s = decodeEntries(top, "databases", decodeDatabase, databases); !s) return s;
  if (auto s = decodeEntries(top, "ssh_servers", decodeSSHServer, sshServers); !s) return s;
  if (auto s = decodeEntries(top, "redis", decodeRedis, redisInstances); !s) return s;

  if (auto s = storeEntries(std::move(databases), normalizeDatabaseConfig, strict, config.databases); !s) return s;
  if (auto s = storeEntries(std::move(sshServers), normalizeSSHServerConfig, strict, config.sshServers); !s) return s;
  return storeEntries(std::move(redisInstances), normalizeRedisConfig, strict, config.redisInstances);
}

Status unmarshalStrict(Config& config, std::string_view data) { return unmarshalInto(config, data, true); }

Status unmarshalJSON(Config& config, std::string_view data) { return unmarshalInto(config, data, false); }

Result<Config> loadFromFile(const std::string& path) {
  Config config;
  if (path.empty()) return config;
  std::string contents;
  auto read = readWholeFile(path, contents);
  if (!read) {
    return fail(Error::kinded(ErrorKind::Configuration, "failed to read config file " + path, read.error()));
  }
  if (*read == ReadOutcome::Missing) return config;
  if (auto s = unmarshalStrict(config, contents); !s) {
    if (s.error().isKinded()) return fail(s.error());
    return fail(Error::kinded(ErrorKind::Decode, "failed to parse config file " + path, s.error()));
  }
  return config;
}

}  // namespace quenra::config
