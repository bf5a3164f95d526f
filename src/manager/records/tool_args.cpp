#include "manager/records/tool_args.hpp"

namespace quillet::manager::records {

using json_record::field;
using json_record::Mode;
using json_record::Record;
using json_record::Unknown;
using nlohmann::json;

namespace {

constexpr const char* kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

json text_property(const char* description) {
  json p = {{"type", json::array({"string", "null"})}, {"default", nullptr}};
  if (description) p["description"] = description;
  return p;
}

json object_schema(const char* title, json properties, json required) {
  return json{{"$schema", kMetaSchema},
              {"title", title},
              {"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)}};
}

}  // namespace

const Record<QueryArgs>& QueryArgs::record() {
  static const Record<QueryArgs> r{"QueryArgs", Unknown::Skip,
                                   {field<&QueryArgs::cypher>("cypher", Mode::OptionalTrailing)}};
  return r;
}

json QueryArgs::schema() {
  json s = object_schema(
      "QueryArgs",
      {{"cypher", text_property("One openCypher statement, e.g. \"MATCH (p:Person) RETURN p.name LIMIT 10\".")}},
      json::array({"cypher"}));
  s["description"] =
      "Same optional-everywhere shape as the artifact argument records.\n"
      "The schema still declares `cypher` required; the reader does not, and\n"
      "the handler answers a missing `cypher` with an instruction, not -32602.";
  return s;
}

const Record<ListArgs>& ListArgs::record() {
  static const Record<ListArgs> r{"ListArgs", Unknown::Skip, {}};
  return r;
}

json ListArgs::schema() { return json{{"$schema", kMetaSchema}, {"title", "ListArgs"}, {"type", "object"}}; }

const Record<ReadArgs>& ReadArgs::record() {
  static const Record<ReadArgs> r{"ReadArgs",
                                  Unknown::Skip,
                                  {field<&ReadArgs::artifact_id>("artifact_id", Mode::OptionalTrailing),
                                   field<&ReadArgs::version>("version", Mode::OptionalTrailing)}};
  return r;
}

json ReadArgs::schema() {
  return object_schema("ReadArgs",
                       {{"artifact_id", text_property(nullptr)},
                        {"version",
                         {{"type", json::array({"integer", "null"})},
                          {"format", "int64"},
                          {"default", nullptr},
                          {"description", "Version to read; omit for the current one."}}}},
                       json::array({"artifact_id"}));
}

const Record<CreateArgs>& CreateArgs::record() {
  static const Record<CreateArgs> r{"CreateArgs",
                                    Unknown::Skip,
                                    {field<&CreateArgs::kind>("kind", Mode::OptionalTrailing),
                                     field<&CreateArgs::title>("title", Mode::OptionalTrailing),
                                     field<&CreateArgs::content>("content", Mode::OptionalTrailing),
                                     field<&CreateArgs::language>("language", Mode::OptionalTrailing)}};
  return r;
}

json CreateArgs::schema() {
  json s = object_schema(
      "CreateArgs",
      {{"kind", text_property("One of: html, markdown, svg, mermaid, code, csv, graph, text.")},
       {"title", text_property("Short human title shown on the panel tab.")},
       {"content", text_property("The full content. REQUIRED in the same call - an artifact cannot be\n"
                                 "created empty and filled in later.")},
       {"language", text_property("Source language when kind is \"code\" (e.g. \"python\", \"sql\").")}},
      json::array({"kind", "title", "content"}));
  s["description"] =
      "Arguments of artifact_create.\n\n"
      "Every field of this record is optional for the reader, although the tool cannot work\n"
      "without kind, title and content. A reader that refused a call for a missing argument\n"
      "would end it with a JSON-RPC -32602 protocol error, which a model cannot act on: it sees\n"
      "a failed call and nothing that tells it what to send. So the record reads any arguments\n"
      "object, and the handler checks for the required arguments itself and answers a missing\n"
      "one with an ordinary tool result naming it, which the model reads and follows.\n\n"
      "The schema still lists kind, title and content under `required`. Clients, grammar\n"
      "builders and pre-dispatch checks read the schema, and it must keep telling them the real\n"
      "contract: a call without content is not a valid create. Dropping `required` to match the\n"
      "reader would invite models to leave the content out and fill it in later, which this\n"
      "tool does not allow.\n\n"
      "The handler's check is the last line: whatever the schema says and whatever a client\n"
      "let through, a missing argument comes back to the model as an instruction.";
  return s;
}

const Record<UpdateArgs>& UpdateArgs::record() {
  static const Record<UpdateArgs> r{"UpdateArgs",
                                    Unknown::Skip,
                                    {field<&UpdateArgs::artifact_id>("artifact_id", Mode::OptionalTrailing),
                                     field<&UpdateArgs::old_string>("old_string", Mode::OptionalTrailing),
                                     field<&UpdateArgs::new_string>("new_string", Mode::OptionalTrailing)}};
  return r;
}

json UpdateArgs::schema() {
  return object_schema(
      "UpdateArgs",
      {{"artifact_id", text_property("The artifact id returned by artifact_create.")},
       {"old_string", text_property("Exact text to replace. Must appear EXACTLY ONCE in the current version \u2014\n"
                                    "include surrounding lines if the snippet would otherwise be ambiguous.")},
       {"new_string", text_property("Replacement text.")}},
      json::array({"artifact_id", "old_string", "new_string"}));
}

const Record<RewriteArgs>& RewriteArgs::record() {
  static const Record<RewriteArgs> r{"RewriteArgs",
                                     Unknown::Skip,
                                     {field<&RewriteArgs::artifact_id>("artifact_id", Mode::OptionalTrailing),
                                      field<&RewriteArgs::content>("content", Mode::OptionalTrailing)}};
  return r;
}

json RewriteArgs::schema() {
  return object_schema("RewriteArgs",
                       {{"artifact_id", text_property(nullptr)},
                        {"content", text_property("The complete new content, replacing everything.")}},
                       json::array({"artifact_id", "content"}));
}

}  // namespace quillet::manager::records
