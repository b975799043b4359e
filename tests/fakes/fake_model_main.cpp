// The model-provider fakes as a program, for end-to-end tests:
//
//   quenra_fake_model --provider anthropic|openai|gemini [--api-key KEY] [--model NAME]
//
// It prints one JSON line when it is ready, {"base_url", "control_url"}, and serves until its
// standard input closes. The control port (plain HTTP):
//   POST /script       a scripted turn (the form described in fake_models.h), queued
//   GET  /requests     every recorded request, oldest first
//   POST /reset        forget scripts, requests and what earlier answers issued
//   GET  /connections  {"accepted": n, "closed": n}
//   GET  /wait_closed?n=N&timeout_ms=T  waits until N connections have ended: {"ok", "closed"}

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/fake_models.h"

using namespace quenra::fakes;
using nlohmann::json;

namespace {

int usage() {
  std::fprintf(stderr, "usage: quenra_fake_model --provider anthropic|openai|gemini [--api-key KEY] [--model NAME]\n");
  return 2;
}

std::string queryValue(const std::string& query, const std::string& key) {
  size_t pos = query.find(key + "=");
  if (pos == std::string::npos) return {};
  size_t end = query.find('&', pos);
  return query.substr(pos + key.size() + 1, end == std::string::npos ? std::string::npos : end - pos - key.size() - 1);
}

Reply control(FakeModelService& fake, const RecordedRequest& request) {
  const std::string path = request.path();
  if (request.method == "POST" && path == "/script") {
    json turn = json::parse(request.body, nullptr, false);
    if (!turn.is_object()) return Reply::text(400, "a turn is a JSON object");
    fake.script(turn);
    return Reply::json(200, {{"ok", true}});
  }
  if (path == "/requests") {
    json out = json::array();
    for (const auto& r : fake.server().requests()) out.push_back(r.toJson());
    return Reply::json(200, out);
  }
  if (request.method == "POST" && path == "/reset") {
    fake.reset();
    return Reply::json(200, {{"ok", true}});
  }
  if (path == "/connections") {
    return Reply::json(
        200, {{"accepted", fake.server().connectionsAccepted()}, {"closed", fake.server().connectionsClosed()}});
  }
  if (path == "/wait_closed") {
    int n = std::atoi(queryValue(request.query(), "n").c_str());
    int ms = std::atoi(queryValue(request.query(), "timeout_ms").c_str());
    bool ok = fake.server().waitForClosedConnections(n, std::chrono::milliseconds(ms));
    return Reply::json(200, {{"ok", ok}, {"closed", fake.server().connectionsClosed()}});
  }
  return Reply::text(404, "no such control");
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<ModelProvider> provider;
  std::string apiKey = "fake-model-key";
  std::string model;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--provider" && i + 1 < argc)
      provider = parseModelProvider(argv[++i]);
    else if (arg == "--api-key" && i + 1 < argc)
      apiKey = argv[++i];
    else if (arg == "--model" && i + 1 < argc)
      model = argv[++i];
    else
      return usage();
  }
  if (!provider) return usage();
  FakeModelService fake(*provider, apiKey, model);
  FakeHttpServer controlServer([&fake](const RecordedRequest& r) { return control(fake, r); });
  std::cout << json{{"base_url", fake.baseUrl()}, {"control_url", controlServer.baseUrl()}}.dump() << std::endl;
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
