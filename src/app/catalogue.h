#pragma once

// The tool catalogue as data: every tool's name, title, behaviour hints and group, in registration
// order. Each tool's handler is registered against its row.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/tool_types.h"
#include "app/adapters.h"
#include "mcp/typed_tool.h"

namespace quenra::app {

enum class ToolGroup { Core, Agent, Database, SSH, Redis, Web, Advisor };

struct CatalogueEntry {
  std::string_view name;
  std::string_view title;
  mcp::ToolAnnotations annotations;
  ToolGroup group;
  // Calls that wait on a process, a database or a remote server keep a client that resets its
  // timeout on progress waiting, when they carry a progress token.
  mcp::ProgressHeartbeat heartbeat;
  // The parameters that ask for a smaller result, named when one is over the reply limit.
  std::string_view smallerResult;
};

const std::vector<CatalogueEntry>& toolCatalogue();
const CatalogueEntry* findCatalogueEntry(std::string_view name);

// Removes "null" from every type list of the schema: the node itself, properties, items,
// additionalProperties and definitions. One type left becomes a plain `type`; none left, no type.
Json denullifyOptionalProperties(Json schema);

template <class T>
Json inputSchemaFor() {
  return denullifyOptionalProperties(record::schemaFor<T>());
}
template <class T>
Json outputSchemaFor() {
  return denullifyOptionalProperties(record::schemaFor<T>());
}

// Sets the bounds of each named top-level property; an unknown name is a programming error
// reported as "range schema missing property %q".
Result<Json> applyRanges(Json schema, const RangeMap& ranges);
// Sets `enum` of each named top-level property, in list order; an unknown name is reported as
// "enum input schema missing property %q".
Result<Json> applyEnums(Json schema, const EnumMap& enums);

template <class In>
Result<Json> mustEnumInputSchema(const EnumMap& enums) {
  return applyEnums(inputSchemaFor<In>(), enums);
}

// Registers tools against their catalogue rows and keeps the first registration error, which
// stops the start.
class ToolRegistrar {
 public:
  explicit ToolRegistrar(mcp::Server& server) : server_(server) {}

  template <class In, class Out>
  void add(std::string_view name, std::string description, mcp::TypedToolHandler<In, Out> handler,
           std::optional<Result<Json>> inputSchema = std::nullopt) {
    auto def = definitionFor(name, std::move(description));
    if (!def) return;
    if (inputSchema) {
      if (!*inputSchema) return keep(inputSchema->error());
      def->inputSchema = **inputSchema;
    } else {
      def->inputSchema = inputSchemaFor<In>();
    }
    def->outputSchema = outputSchemaFor<Out>();
    mcp::addTypedTool<In, Out>(server_, std::move(*def), std::move(handler));
  }

  // One method per adapter kind of the catalogue; each takes the tool's spec and what it binds.
  template <class Spec>
  void plain(Spec spec) {
    addSpec(spec, makeAdapter<typename Spec::Input, typename Spec::Output>(spec.handler));
  }
  template <class Spec>
  void exec(Spec spec) {
    addSpec(spec, makeExecAdapter<typename Spec::Input, typename Spec::Output>(spec.handler));
  }
  template <class Spec, class Bound>
  void bound(Spec spec, Bound value) {
    addSpec(spec, makeBoundAdapter<typename Spec::Input, typename Spec::Output>(std::move(value), spec.handler));
  }
  template <class Spec, class Bound>
  void reporting(Spec spec, Bound value) {
    addSpec(spec, makeReporterAdapter<typename Spec::Input, typename Spec::Output>(std::move(value), spec.handler));
  }
  template <class Spec, class Config, class Pool>
  void pool(Spec spec, const Config& config, Pool& pool) {
    addSpec(spec, makePoolAdapter<typename Spec::Input, typename Spec::Output>(config, pool, spec.handler));
  }
  template <class Spec, class Config, class Pool>
  void poolExec(Spec spec, const Config& config, Pool& pool) {
    addSpec(spec, makePoolExecAdapter<typename Spec::Input, typename Spec::Output>(config, pool, spec.handler));
  }
  template <class Spec, class Config, class Pool>
  void progressExec(Spec spec, const Config& config, Pool& pool) {
    addSpec(spec, makeProgressExecAdapter<typename Spec::Input, typename Spec::Output>(config, pool, spec.handler));
  }
  template <class Spec, class Config>
  void staticConfig(Spec spec, const Config& config) {
    addSpec(spec, makeStaticConfigAdapter<typename Spec::Output>(config, spec.handler));
  }
  // A tool with its own adapter (Reporter, content items): the caller wraps the handler.
  template <class Spec>
  void own(Spec spec, mcp::TypedToolHandler<typename Spec::Input, typename Spec::Output> handler) {
    addSpec(spec, std::move(handler));
  }

  const std::optional<Error>& firstError() const { return firstError_; }

 private:
  template <class Spec>
  void addSpec(const Spec& spec, mcp::TypedToolHandler<typename Spec::Input, typename Spec::Output> handler) {
    using In = typename Spec::Input;
    Result<Json> schema = inputSchemaFor<In>();
    if (!spec.ranges.empty()) schema = applyRanges(std::move(*schema), spec.ranges);
    if (schema && !spec.enums.empty()) schema = applyEnums(std::move(*schema), spec.enums);
    add<In, typename Spec::Output>(spec.name, spec.description, std::move(handler), std::move(schema));
  }

  std::optional<mcp::ToolDefinition> definitionFor(std::string_view name, std::string description);
  void keep(const Error& err) {
    if (!firstError_) firstError_ = err;
  }

  mcp::Server& server_;
  std::optional<Error> firstError_;
};

}  // namespace quenra::app
