// The fake services as a program, for end-to-end tests and benchmarks:
//
//   quenra_fake_service --service web-search|docs [--api-key KEY] [--tls [--tls-alt-names NAMES]]
//
// It prints one JSON line when it is ready, {"base_url", "control_url", "ca_file"}, and serves until
// its standard input closes. The control port (plain HTTP) lets a test script replies and read what
// the service saw:
//   POST /script       {"path": "/search", "reply": {...}}  (the reply form of Reply::fromJson)
//   GET  /requests     every recorded request, oldest first
//   POST /reset        forget scripts and requests
//   GET  /connections  {"accepted": n, "closed": n}
//   GET  /wait_closed?n=N&timeout_ms=T  waits until N connections have ended: {"ok", "closed"}

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "fakes/fake_services.h"

using namespace quenra::fakes;
using nlohmann::json;

namespace {

int usage() {
  std::fprintf(stderr, "usage: quenra_fake_service --service web-search|docs [--api-key KEY] [--tls] "
                       "[--tls-alt-names NAMES]\n");
  return 2;
}

std::string queryValue(const std::string& query, const std::string& key) {
  size_t pos = query.find(key + "=");
  if (pos == std::string::npos) return {};
  size_t end = query.find('&', pos);
  return query.substr(pos + key.size() + 1, end == std::string::npos ? std::string::npos : end - pos - key.size() - 1);
}

Reply control(FakeService& service, const RecordedRequest& request) {
  const std::string path = request.path();
  if (request.method == "POST" && path == "/script") {
    json spec = json::parse(request.body, nullptr, false);
    if (spec.is_discarded() || !spec.contains("path")) return Reply::text(400, "bad script");
    service.script(spec["path"].get<std::string>(), Reply::fromJson(spec.value("reply", json::object())));
    return Reply::json(200, {{"ok", true}});
  }
  if (path == "/requests") {
    json out = json::array();
    for (const auto& r : service.server().requests()) out.push_back(r.toJson());
    return Reply::json(200, out);
  }
  if (request.method == "POST" && path == "/reset") {
    service.reset();
    return Reply::json(200, {{"ok", true}});
  }
  if (path == "/connections") {
    return Reply::json(200, {{"accepted", service.server().connectionsAccepted()},
                             {"closed", service.server().connectionsClosed()}});
  }
  if (path == "/wait_closed") {
    int n = std::atoi(queryValue(request.query(), "n").c_str());
    int ms = std::atoi(queryValue(request.query(), "timeout_ms").c_str());
    bool ok = service.server().waitForClosedConnections(n, std::chrono::milliseconds(ms));
    return Reply::json(200, {{"ok", ok}, {"closed", service.server().connectionsClosed()}});
  }
  return Reply::text(404, "no such control");
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind;
  std::string apiKey = "tvly-fake-key";
  bool tls = false;
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--service" && i + 1 < argc) kind = argv[++i];
    else if (arg == "--api-key" && i + 1 < argc) apiKey = argv[++i];
    else if (arg == "--tls") tls = true;
    else if (arg == "--tls-alt-names" && i + 1 < argc) altNames = argv[++i];
    else return usage();
  }
  if (kind != "web-search" && kind != "docs") return usage();

  FakeHttpServer::Options options;
  std::string caFile;
  if (tls) {
    TestCertificates certs = makeTestCertificates(altNames);
    options.tls = certs.server;
    char dir[] = "/tmp/quenra-fake-ca-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    caFile = std::string(dir) + "/ca.pem";
    std::ofstream(caFile) << certs.caPem;
  }
  FakeService service(kind == "docs" ? FakeKind::DocsIndex : FakeKind::WebSearch, apiKey, options);
  FakeHttpServer controlServer([&service](const RecordedRequest& r) { return control(service, r); });

  std::cout << json{{"base_url", service.baseUrl()},
                    {"control_url", controlServer.baseUrl()},
                    {"ca_file", caFile}}
                   .dump()
            << std::endl;
  // Serve until the parent goes away.
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  if (!caFile.empty()) std::filesystem::remove_all(std::filesystem::path(caFile).parent_path());
  return 0;
}
