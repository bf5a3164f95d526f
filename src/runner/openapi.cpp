#include "runner/openapi.hpp"

#include <nlohmann/json.hpp>

#include "runner/version.hpp"

namespace quillet::runner {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kOpenAiRef = "https://platform.openai.com/docs/api-reference";
constexpr const char* kAnthropicRef = "https://docs.anthropic.com/en/api";

ojson text_response(const char* description) {
  return {{"description", description}, {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
}

ojson json_response(const char* description, ojson schema) {
  return {{"description", description}, {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

ojson ref(const char* name) { return {{"$ref", std::string("#/components/schemas/") + name}}; }

ojson bad_request() { return {{"$ref", "#/components/responses/BadRequest"}}; }

ojson op(const char* id, const char* tag, const char* summary, const char* description) {
  ojson o;
  o["operationId"] = id;
  o["tags"] = ojson::array({tag});
  o["summary"] = summary;
  if (description) o["description"] = description;
  return o;
}

void external(ojson& o, bool anthropic, const char* page) {
  o["externalDocs"] = {{"description", anthropic ? "Anthropic reference" : "OpenAI reference"},
                       {"url", std::string(anthropic ? kAnthropicRef : kOpenAiRef) + page}};
}

std::string build_template() {
  ojson doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {
      {"title", "Quillet Runner API"},
      {"version", "__VERSION__"},
      {"description",
       "The complete HTTP surface of one Quillet runner: one served model on one port.\n\n"
       "Three families of routes:\n\n"
       "- **OpenAI-compatible**: `/v1/chat/completions`, `/v1/completions`, `/v1/responses`, `/v1/embeddings`, "
       "`/v1/audio/transcriptions`, `/v1/models`. They follow OpenAI's API reference; an official OpenAI client "
       "pointed at the runner's base address works.\n"
       "- **Anthropic-compatible**: `/v1/messages`, `/v1/messages/count_tokens`, following Anthropic's reference.\n"
       "- **Quillet's own**: the routes tagged `quillet`, fully described here.\n\n"
       "Authentication: a runner without an API key accepts unauthenticated requests. With a key, `/v1/*` and "
       "`/api/*` need `Authorization: Bearer <key>`; `/healthz` and this document stay open, and `/metrics` is open "
       "on loopback and keyed over the network.\n\n"
       "One runner serves one model: every `model` request field is accepted and ignored, and `GET /v1/models` "
       "lists exactly one entry with capability extensions."},
      {"license", {{"name", "Proprietary"}, {"identifier", "LicenseRef-Quillet"}}}};
  doc["externalDocs"] = {{"description",
                          "Conformance matrix of the OpenAI- and Anthropic-compatible families: which request "
                          "parameters are honoured, every deviation named."},
                         {"url", "https://quillet.invalid/docs/conformance"}};
  doc["servers"] = ojson::array(
      {{{"url", "http://{host}:{port}"},
        {"description",
         "A runner endpoint. The manager allocates ports upward from 11540; a hand-started runner uses the port of "
         "its settings."},
        {"variables", {{"host", {{"default", "127.0.0.1"}}}, {"port", {{"default", "11540"}}}}}}});
  doc["security"] = ojson::array({ojson::object(), {{"bearerAuth", ojson::array()}}});
  doc["tags"] = ojson::array(
      {{{"name", "openai"},
        {"description",
         "OpenAI-compatible: specified by OpenAI's reference; deviations and extensions are noted per operation."}},
       {{"name", "anthropic"}, {"description", "Anthropic-compatible: specified by Anthropic's reference."}},
       {{"name", "quillet"}, {"description", "Quillet's own routes, fully specified here."}},
       {{"name", "operations"}, {"description", "Health, metrics, discovery"}}});

  ojson paths;
  {
    auto o = op("health", "operations", "Liveness and drain state", nullptr);
    o["security"] = ojson::array({ojson::object()});
    o["responses"] = {{"200", text_response("Serving; the body is \"ok\".")},
                      {"503", text_response("Draining: in-flight requests finish, new ones are refused; the body is "
                                            "\"draining\".")}};
    paths["/healthz"]["get"] = o;
  }
  {
    auto o = op("metrics", "operations", "Prometheus metrics",
                "Prometheus text exposition (request and token counters, latency histograms, engine gauges); open "
                "on loopback, keyed over the network when a key is configured.");
    o["responses"] = {{"200", text_response("The metrics.")}};
    paths["/metrics"]["get"] = o;
  }
  {
    auto o = op("openapi", "operations", "This document", nullptr);
    o["security"] = ojson::array({ojson::object()});
    o["responses"] = {{"200", json_response("This document.", {{"type", "object"}})}};
    paths["/openapi.json"]["get"] = o;
  }
  {
    auto o = op("listModels", "openai", "List the served model (OpenAI shape + Quillet capability extensions)",
                "OpenAI's list shape, one entry per serving role of the runner, each with input and output "
                "modalities, `capabilities` (such as `vision`, `audio`, `alignment` with `alignment_max_clip_s`, "
                "`timestamp_granularities`, `include`) and the context window.");
    external(o, false, "/models/list");
    o["responses"] = {{"200", json_response("The model list.", {{"type", "object"}})}};
    paths["/v1/models"]["get"] = o;
  }
  auto compatible = [&](const char* path, const char* id, const char* tag, const char* summary, const char* desc,
                        const char* page, const char* ok) {
    auto o = op(id, tag, summary, desc);
    external(o, std::string(tag) == "anthropic", page);
    o["responses"] = {{"200", {{"description", ok}}}, {"400", bad_request()}};
    paths[path]["post"] = o;
  };
  compatible("/v1/chat/completions", "chatCompletions", "openai", "Chat Completions (OpenAI-conformant)",
             "Conforms to OpenAI chat completions: streaming, tool calling with parallel calls, structured outputs, "
             "vision content parts, logprobs, OpenAI error shapes; `model` is ignored.",
             "/chat/create", "A completion object, or an SSE stream when `stream` is true.");
  compatible("/v1/completions", "completions", "openai", "Completions, legacy (OpenAI-conformant)",
             "The legacy text completions, with `logprobs` in the legacy shape.", "/completions/create",
             "A completion object, or an SSE stream.");
  compatible("/v1/responses", "responses", "openai", "Responses API (OpenAI-conformant, first-class)",
             "Typed event stream, tool calling, reasoning items, MCP server tools, `max_tool_calls`; "
             "`previous_response_id` continuation only for MCP approval flows.",
             "/responses/create", "A response object, or a typed SSE event stream.");
  {
    auto o = op("responsesCompact", "openai", "Conversation compaction (OpenAI-shaped)",
                "The compaction executor on its own, answering OpenAI's `CompactedResponse` shape (object "
                "`response.compaction`): the conversation's user items followed by one compaction item, with the "
                "summarising pass's usage.");
    o["responses"] = {{"200", {{"description", "A `CompactedResponse` object."}}}, {"400", bad_request()}};
    paths["/v1/responses/compact"]["post"] = o;
  }
  compatible("/v1/messages", "messages", "anthropic", "Messages (Anthropic-conformant)",
             "Conforms to Anthropic messages: streaming events, tool use, thinking blocks, vision content, "
             "Anthropic error shapes; `model` is ignored.",
             "/messages", "A message object, or an Anthropic SSE stream.");
  compatible("/v1/messages/count_tokens", "countTokens", "anthropic", "Count tokens (Anthropic-conformant)",
             "The real tokenizer and the real attachment extraction: the count a send would cost, never an "
             "estimate.",
             "/messages-count-tokens", "`{ input_tokens }`.");
  compatible("/v1/embeddings", "embeddings", "openai", "Embeddings (OpenAI-conformant)",
             "Served by encoder models; supports `dimensions` (Matryoshka truncation) and `encoding_format`.",
             "/embeddings/create", "An embedding list.");
  {
    auto o = op("rerank", "quillet", "Rerank documents against a query",
                "Served by reranker models (encoder checkpoints whose vocabulary carries yes/no relevance tokens, "
                "advertised as the `rerank` capability); results sorted by descending relevance.");
    o["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", ref("RerankRequest")}}}}}};
    o["responses"] = {{"200", json_response("The scored documents.", ref("RerankResponse"))}, {"400", bad_request()}};
    paths["/v1/rerank"]["post"] = o;
  }
  compatible("/v1/audio/transcriptions", "transcriptions", "openai", "Transcription (OpenAI-conformant + extensions)",
             "OpenAI's transcription surface: multipart `file`, `language`, `languages[]`, `prompt`, "
             "`response_format` (`json`, `text`, `srt`, `vtt`, `verbose_json`), `timestamp_granularities[]`, "
             "streaming `transcript.text.*` events. Extensions: `include[]=logprobs` with per-word "
             "`quillet_confidence`, `quillet_alt`, `quillet_margin`, decode-guard annotations; `language` forces one "
             "language; `languages[]` is a soft prior over detection (mutually exclusive with `language`; a code "
             "outside the checkpoint's map is a 400; the map is published as `language_detection.languages`); the "
             "`quillet_language` block on every JSON body and the `language_mismatch` notice.",
             "/audio/createTranscription", "The requested `response_format`, or the SSE stream.");
  {
    auto o = op("audioAlignments", "quillet", "Forced alignment: word times for an existing transcript",
                "Audio and a transcript in, per-word start and end times out in `verbose_json`'s word shape. Limits "
                "are refused with the number in the message (the model's time-bin budget, 400 s on the 0.6B "
                "aligner, and the model context); Japanese and Korean are refused; languages outside the model's "
                "trained set are accepted and flagged `language_supported: false`; the aligner times whatever text "
                "it is given.");
    o["requestBody"] = {
        {"required", true},
        {"content",
         {{"multipart/form-data",
           {{"schema",
             {{"type", "object"},
              {"required", ojson::array({"file", "text"})},
              {"properties",
               {{"file",
                 {{"type", "string"},
                  {"format", "binary"},
                  {"description", "The audio clip, in any container that transcriptions accept."}}},
                {"text",
                 {{"type", "string"},
                  {"description", "The transcript to align; `transcript` is accepted as another name for it."}}},
                {"language",
                 {{"type", "string"},
                  {"description", "ISO 639-1 code or English language name; feeds `language_supported`."}}},
                {"model", {{"type", "string"}, {"description", "Accepted and ignored."}}}}}}}}}}}};
    o["responses"] = {{"200", json_response("The word times.", ref("AlignmentResponse"))},
                      {"400", bad_request()},
                      {"503", json_response("No forced-alignment model is loaded.", ref("Error"))}};
    paths["/v1/audio/alignments"]["post"] = o;
  }
  {
    auto o = op("realtime", "quillet", "Live transcription WebSocket",
                "Live speech-to-text: the client streams 16 kHz mono PCM frames, the server runs voice-activity "
                "detection and answers utterance by utterance with partial and settled transcript events, with "
                "per-word times and confidence where the model supports them.");
    o["responses"] = {{"101", {{"description", "Switching to the WebSocket protocol."}}},
                      {"400", {{"description", "Not an upgrade request."}}}};
    paths["/v1/realtime"]["get"] = o;
  }
  {
    auto o = op("serverInfo", "quillet", "The model card: what THIS endpoint can answer",
                "The model card of the running configuration; keys are additive across versions, an absent key "
                "means an absent capability.");
    o["responses"] = {{"200", json_response("The model card.", ref("ServerCard"))}};
    paths["/api/server"]["get"] = o;
  }
  {
    auto o = op("extractPreview", "quillet", "Extraction preview: what the model would read from an attachment",
                "Runs the same extraction a chat send runs and returns the injected text verbatim, metadata block "
                "included; refusals (encrypted PDF, undecodable bytes) are the same 400s a send gives.");
    o["requestBody"] = {
        {"required", true},
        {"content",
         {{"application/json",
           {{"schema",
             {{"type", "object"},
              {"required", ojson::array({"data"})},
              {"properties",
               {{"data", {{"type", "string"}, {"description", "The file as a data URI or bare base64."}}},
                {"filename", {{"type", "string"}, {"description", "The file's name, used for type detection."}}},
                {"file_metadata",
                 {{"type", "string"},
                  {"enum", ojson::array({"on", "off"})},
                  {"description", "Whether the metadata block is included (default on)."}}}}}}}}}}}};
    o["responses"] = {
        {"200", json_response("The extraction.",
                              {{"type", "object"},
                               {"required", ojson::array({"text", "kind", "pages"})},
                               {"properties",
                                {{"text", {{"type", "string"}, {"description", "The injected text, verbatim."}}},
                                 {"kind", {{"type", "string"}, {"description", "Which extraction lane ran."}}},
                                 {"pages",
                                  {{"type", ojson::array({"integer", "null"})},
                                   {"description", "The page count where the lane has one."}}}}}})},
        {"400", bad_request()}};
    paths["/api/extract"]["post"] = o;
  }
  {
    auto o = op("fileMetadata", "quillet", "Embedded file metadata: everything the file says about itself",
                "Every metadata field the file carries, grouped by source; depends on nothing but the bytes; a file "
                "without metadata is an ordinary empty answer.");
    o["requestBody"] = {
        {"required", true},
        {"content",
         {{"application/json",
           {{"schema",
             {{"type", "object"},
              {"required", ojson::array({"data"})},
              {"properties",
               {{"data", {{"type", "string"}, {"description", "The file as a data URI or bare base64."}}}}}}}}}}}};
    ojson tag = {{"type", "object"},
                 {"required", ojson::array({"name", "value"})},
                 {"properties",
                  {{"name", {{"type", "string"}}},
                   {"value",
                    {{"type", "string"}, {"description", "Display-ready; control characters collapsed to spaces."}}},
                   {"truncated",
                    {{"type", "boolean"},
                     {"description", "Present and true when the value reached the ceiling of 4096 characters."}}}}}};
    ojson group = {{"type", "object"},
                   {"required", ojson::array({"name", "tags"})},
                   {"properties",
                    {{"name",
                      {{"type", "string"},
                       {"description",
                        "EXIF, MakerNotes, XMP, IPTC, ICC, PDF, QuickTime, HEIF, Composite, File, or Document, "
                        "Application, Custom for Office packages; an open set, and the same tag in two groups is "
                        "two sources stating it."}}},
                     {"tags", {{"type", "array"}, {"items", tag}}}}}};
    o["responses"] = {
        {"200",
         json_response("The metadata.",
                       {{"type", "object"},
                        {"required", ojson::array({"format", "reader", "groups"})},
                        {"properties",
                         {{"format",
                           {{"type", ojson::array({"string", "null"})},
                            {"description",
                             "What the bytes are (\"JPEG\", \"PDF\", \"Office Open XML\"), never the declared media "
                             "type; null when the leading bytes match no known format."}}},
                          {"reader", {{"type", "string"}, {"enum", ojson::array({"ostler", "carrel", "none"})}}},
                          {"groups", {{"type", "array"}, {"items", group}}}}}})},
        {"400", bad_request()}};
    paths["/api/metadata"]["post"] = o;
  }
  {
    auto o = op("stats", "quillet", "Engine self-report: counters and VRAM ledger",
                "Engine counters and the allocator ledger's VRAM; returns the last background sample and never "
                "blocks inference; the shape is additive.");
    o["responses"] = {
        {"200", json_response("The latest sample.", {{"type", "object"}, {"additionalProperties", true}})}};
    paths["/api/stats"]["get"] = o;
  }
  {
    auto o = op("statsStream", "quillet", "Stats as a live stream",
                "A WebSocket: each new sample of `/api/stats` is pushed as one JSON text message; any message from "
                "the client asks for the current sample again.");
    o["responses"] = {{"101", {{"description", "Switching to the WebSocket protocol."}}},
                      {"400", {{"description", "Not an upgrade request."}}}};
    paths["/api/stats/stream"]["get"] = o;
  }
  {
    auto o = op("mcpApprove", "quillet", "Resolve a pending MCP tool-call approval",
                "Resolves a pending approval of an approval-required MCP tool call.");
    o["parameters"] = ojson::array({{{"name", "id"},
                                     {"in", "path"},
                                     {"required", true},
                                     {"description", "The approval id from the stream's approval-request event."},
                                     {"schema", {{"type", "string"}}}}});
    o["requestBody"] = {{"required", true},
                        {"content",
                         {{"application/json",
                           {{"schema",
                             {{"type", "object"},
                              {"required", ojson::array({"approve"})},
                              {"properties", {{"approve", {{"type", "boolean"}}}}}}}}}}}};
    o["responses"] = {
        {"200", {{"description", "The decision was accepted; the parked loop resumes."}}},
        {"404", json_response("The id is not pending: already decided, timed out, or its stream ended.", ref("Error"))}};
    paths["/api/mcp-approvals/{id}"]["post"] = o;
  }
  doc["paths"] = std::move(paths);

  ojson schemas;
  schemas["Error"] = {
      {"type", "object"},
      {"required", ojson::array({"error"})},
      {"properties",
       {{"error",
         {{"type", "object"},
          {"required", ojson::array({"message", "type"})},
          {"properties",
           {{"message", {{"type", "string"}}},
            {"type",
             {{"type", "string"},
              {"description", "For example `invalid_request_error`, `not_found_error`, `internal_error`."}}},
            {"param", {{"type", ojson::array({"string", "null"})}}},
            {"code", {{"type", ojson::array({"string", "null"})}}}}}}}}}};
  schemas["AlignmentResponse"] = {
      {"type", "object"},
      {"required", ojson::array({"task", "duration", "words"})},
      {"properties",
       {{"task", {{"const", "alignment"}}},
        {"duration", {{"type", "number"}, {"description", "Clip length in seconds as measured by the server."}}},
        {"words",
         {{"type", "array"},
          {"items", ref("AlignedWord")},
          {"description",
           "One per word of the submitted text in reading order; punctuation-only tokens dropped; CJK text one "
           "character at a time."}}},
        {"language", {{"type", ojson::array({"string", "null"})}, {"description", "Echo of the request's field."}}},
        {"language_supported",
         {{"type", "boolean"}, {"description", "False outside the model's trained languages."}}}}}};
  schemas["AlignedWord"] = {{"type", "object"},
                            {"required", ojson::array({"word", "start", "end"})},
                            {"properties",
                             {{"word", {{"type", "string"}}},
                              {"start", {{"type", "number"}, {"description", "Seconds from the start of the clip."}}},
                              {"end", {{"type", "number"}, {"description", "Seconds from the start of the clip."}}}}}};
  schemas["RerankRequest"] = {
      {"type", "object"},
      {"required", ojson::array({"query", "documents"})},
      {"properties",
       {{"query", {{"type", "string"}}},
        {"documents", {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}}},
        {"model", {{"type", "string"}, {"description", "Accepted and ignored."}}},
        {"top_n", {{"type", ojson::array({"integer", "null"})}, {"description", "Return only the best N; default all."}}},
        {"return_documents",
         {{"type", "boolean"}, {"default", false}, {"description", "Echo each document's text in its result."}}},
        {"instruction",
         {{"type", ojson::array({"string", "null"})},
          {"description", "The task instruction for the relevance judge; a built-in default when absent."}}}}}};
  schemas["RerankResponse"] = {
      {"type", "object"},
      {"required", ojson::array({"model", "results", "usage"})},
      {"properties",
       {{"model", {{"type", "string"}}},
        {"results",
         {{"type", "array"},
          {"description", "Sorted by descending relevance."},
          {"items",
           {{"type", "object"},
            {"required", ojson::array({"index", "relevance_score"})},
            {"properties",
             {{"index", {{"type", "integer"}, {"description", "Position in the request's `documents`."}}},
              {"relevance_score", {{"type", "number"}}},
              {"document", {{"type", "string"}, {"description", "Present when `return_documents` was set."}}}}}}}}},
        {"usage",
         {{"type", "object"},
          {"properties", {{"prompt_tokens", {{"type", "integer"}}}, {"total_tokens", {{"type", "integer"}}}}}}}}}};
  schemas["ServerCard"] = {
      {"type", "object"},
      {"additionalProperties", true},
      {"properties",
       {{"role", {{"const", "runner"}}},
        {"version", {{"type", "string"}}},
        {"max_ctx", {{"type", "integer"}}},
        {"max_batch", {{"type", "integer"}}},
        {"model", {{"type", ojson::array({"string", "null"})}}},
        {"embedder", {{"type", ojson::array({"string", "null"})}}},
        {"asr", {{"type", ojson::array({"string", "null"})}}},
        {"aligner",
         {{"type", ojson::array({"string", "null"})}, {"description", "Alignment works exactly when this is set."}}},
        {"alignment_max_clip_s",
         {{"type", ojson::array({"number", "null"})},
          {"description", "The longest clip one alignment call can address."}}},
        {"reranker", {{"type", ojson::array({"boolean", "null"})}}},
        {"vision", {{"type", ojson::array({"boolean", "null"})}}},
        {"document_parser", {{"type", ojson::array({"boolean", "null"})}}},
        {"audio", {{"type", "boolean"}, {"description", "Transcriptions work exactly when true."}}},
        {"reasoning", {{"enum", ojson::array({"effort", "toggle", "none", nullptr})}}},
        {"timestamp_granularities", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"include", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"sampling",
         {{"type", "object"}, {"additionalProperties", true}, {"description", "The server's sampling defaults."}}}}}};
  doc["components"] = {
      {"securitySchemes",
       {{"bearerAuth",
         {{"type", "http"},
          {"scheme", "bearer"},
          {"description", "Required on `/v1/*` and `/api/*` only when the runner has an API key."}}}}},
      {"responses",
       {{"BadRequest",
         json_response("An invalid request: an OpenAI-shaped error body that spells out the refusal.",
                       ref("Error"))}}},
      {"schemas", std::move(schemas)}};

  // Two-space indentation with CR LF line ends.
  std::string text = doc.dump(2);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  out += "\r\n";
  return out;
}

std::string release_version() {
  std::string v(version_text());
  return v.substr(0, v.find(' '));
}

}  // namespace

const std::string& api_description() {
  static const std::string document = [] {
    std::string text = build_template();
    const std::string placeholder = "__VERSION__";
    const std::string version = release_version();
    for (auto pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos)) {
      text.replace(pos, placeholder.size(), version);
      pos += version.size();
    }
    return text;
  }();
  return document;
}

}  // namespace quillet::runner
