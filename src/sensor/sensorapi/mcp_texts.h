// The fixed texts of the MCP endpoint: the tool list document (embedded from
// mcp/tools.json at build time), the instructions the "initialize" answer
// gives the agent, and the two Markdown resources.
//
// Constants only; any thread.
#pragma once

#include <string_view>

namespace qel::sensorapi {

// The JSON array of the ten tool descriptions, as the build embedded it.
extern const std::string_view kMcpToolsJson;

// The instructions text of "initialize" (the answer trims its white space).
extern const std::string_view kMcpInstructions;

// One text resource.
struct McpResourceText {
  std::string_view uri;
  std::string_view name;
  std::string_view description;
  std::string_view text;  // Markdown; the answer trims its white space
};

inline constexpr std::string_view kMcpResourceMimeType = "text/markdown";

// "qel://diagnostics/responsiveness" and "qel://reference", in this order.
extern const McpResourceText kMcpResources[2];

}  // namespace qel::sensorapi
