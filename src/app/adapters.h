#pragma once

// The adapters between the protocol library's typed tools and the tool handlers. A handler returns
// an output record, an error, or both (ToolOutcome); the adapter decides what the result holds:
//  - finishAdapter: an output without error is the result; a kinded error that came with an output
//    gives an error result that still carries the output as structured content; any other error
//    gives an error result with the error's text only.
//  - finishExecAdapter: for tools that run commands, whose exit code and streams stay meaningful
//    when they fail: any error that came with an output keeps the output.

#include <utility>

#include "app/reporter.h"
#include "core/context.h"
#include "core/tool_types.h"
#include "mcp/typed_tool.h"

namespace quenra::app {

// True when the error, or one in its chain, is one of the program's kinded errors.
bool shouldSurfaceAsToolError(const Error& err);

template <class Out>
mcp::TypedToolResult<Out> surfacedError(Out out, const Error& err) {
  mcp::CallToolResult prepared;
  prepared.markError(err.text());
  return {std::move(prepared), std::move(out), std::nullopt};
}

template <class Out>
mcp::TypedToolResult<Out> finishAdapter(std::optional<Out> out, std::optional<Error> err) {
  if (!err) return {std::nullopt, out ? std::move(*out) : Out{}, std::nullopt};
  if (out && shouldSurfaceAsToolError(*err)) return surfacedError(std::move(*out), *err);
  return {std::nullopt, Out{}, std::move(err)};
}

template <class Out>
mcp::TypedToolResult<Out> finishExecAdapter(std::optional<Out> out, std::optional<Error> err) {
  if (err && out) return surfacedError(std::move(*out), *err);
  return finishAdapter(std::move(out), std::move(err));
}

template <class Out>
mcp::TypedToolResult<Out> finish(ToolOutcome<Out> outcome) {
  return finishAdapter(std::move(outcome.output), std::move(outcome.error));
}
template <class Out>
mcp::TypedToolResult<Out> finishExec(ToolOutcome<Out> outcome) {
  return finishExecAdapter(std::move(outcome.output), std::move(outcome.error));
}

// handler(ctx, input) -> ToolOutcome<Out>
template <class In, class Out, class Handler>
mcp::TypedToolHandler<In, Out> makeAdapter(Handler handler) {
  return [handler](mcp::ToolRequest& req, const In& in) { return finish<Out>(handler(req.ctx, in)); };
}

template <class In, class Out, class Handler>
mcp::TypedToolHandler<In, Out> makeExecAdapter(Handler handler) {
  return [handler](mcp::ToolRequest& req, const In& in) { return finishExec<Out>(handler(req.ctx, in)); };
}

// handler(ctx, input, bound) with a value captured at registration (an API key).
template <class In, class Out, class Bound, class Handler>
mcp::TypedToolHandler<In, Out> makeBoundAdapter(Bound bound, Handler handler) {
  return [bound = std::move(bound), handler](mcp::ToolRequest& req, const In& in) {
    return finish<Out>(handler(req.ctx, in, bound));
  };
}

// handler(ctx, input, bound, reporter): a value captured at registration and the call's Reporter.
template <class In, class Out, class Bound, class Handler>
mcp::TypedToolHandler<In, Out> makeReporterAdapter(Bound bound, Handler handler) {
  return [bound = std::move(bound), handler](mcp::ToolRequest& req, const In& in) {
    Reporter reporter = newReporter(&req);
    return finish<Out>(handler(req.ctx, in, bound, reporter));
  };
}

// handler(ctx, config, pool, input); both outlive the server.
template <class In, class Out, class Config, class Pool, class Handler>
mcp::TypedToolHandler<In, Out> makePoolAdapter(const Config& config, Pool& pool, Handler handler) {
  return [&config, &pool, handler](mcp::ToolRequest& req, const In& in) {
    return finish<Out>(handler(req.ctx, config, pool, in));
  };
}

template <class In, class Out, class Config, class Pool, class Handler>
mcp::TypedToolHandler<In, Out> makePoolExecAdapter(const Config& config, Pool& pool, Handler handler) {
  return [&config, &pool, handler](mcp::ToolRequest& req, const In& in) {
    return finishExec<Out>(handler(req.ctx, config, pool, in));
  };
}

// handler(ctx, config, pool, progress, input): the call's progress callback (absent without a
// progress token) goes to the handler, which reports as it goes.
template <class In, class Out, class Config, class Pool, class Handler>
mcp::TypedToolHandler<In, Out> makeProgressExecAdapter(const Config& config, Pool& pool, Handler handler) {
  return [&config, &pool, handler](mcp::ToolRequest& req, const In& in) {
    return finishExec<Out>(handler(req.ctx, config, pool, newProgressFunc(&req), in));
  };
}

// handler(config) for tools without input that only read the configuration.
template <class Out, class Config, class Handler>
mcp::TypedToolHandler<mcp::NoArguments, Out> makeStaticConfigAdapter(const Config& config, Handler handler) {
  return [&config, handler](mcp::ToolRequest&, const mcp::NoArguments&) { return finish<Out>(handler(config)); };
}

// For tools that build their own content items (text and images): an error passes on unchanged;
// with an output, the items become the result's content, so no JSON text item is added.
template <class In, class Out, class Handler, class ContentBuilder>
mcp::TypedToolHandler<In, Out> makeContentAdapter(Handler handler, ContentBuilder buildContent) {
  return [handler, buildContent](mcp::ToolRequest& req, const In& in) -> mcp::TypedToolResult<Out> {
    ToolOutcome<Out> outcome = handler(req.ctx, in);
    if (outcome.error) return {std::nullopt, Out{}, std::move(outcome.error)};
    if (!outcome.output) return {std::nullopt, Out{}, std::nullopt};
    Json items = buildContent(*outcome.output);
    if (!items.is_array() || items.empty()) return {std::nullopt, std::move(*outcome.output), std::nullopt};
    mcp::CallToolResult prepared;
    prepared.content = std::move(items);
    return {std::move(prepared), std::move(*outcome.output), std::nullopt};
  };
}

}  // namespace quenra::app
