#include "manager/records/bodies.hpp"

#include "manager/records/text.hpp"

namespace quillet::manager::records {

using json_record::defaulted;
using json_record::field;
using json_record::Mode;
using json_record::Record;
using json_record::Unknown;

const Record<ProjectReq>& ProjectReq::record() {
  static const Record<ProjectReq> r{"ProjectReq", Unknown::Skip, {field<&ProjectReq::toml>("toml")}};
  return r;
}

const Record<ConfigFilePut>& ConfigFilePut::record() {
  static const Record<ConfigFilePut> r{"ConfigFilePut",
                                       Unknown::Skip,
                                       {field<&ConfigFilePut::content>("content"),
                                        field<&ConfigFilePut::expect_hash>("expect_hash", Mode::OptionalTrailing),
                                        field<&ConfigFilePut::apply>("apply", Mode::OptionalTrailing)}};
  return r;
}

const Record<StartBody>& StartBody::record() {
  static const Record<StartBody> r{"StartBody", Unknown::Skip, {defaulted<&StartBody::evict>("evict")}};
  return r;
}

const Record<PinBody>& PinBody::record() {
  static const Record<PinBody> r{"PinBody", Unknown::Skip, {field<&PinBody::pinned>("pinned")}};
  return r;
}

const Record<PersistBody>& PersistBody::record() {
  static const Record<PersistBody> r{"PersistBody", Unknown::Skip, {field<&PersistBody::persist>("persist")}};
  return r;
}

const Record<LoginBody>& LoginBody::record() {
  static const Record<LoginBody> r{"LoginBody", Unknown::Skip, {field<&LoginBody::key>("key")}};
  return r;
}

const Record<Submission>& Submission::record() {
  static const Record<Submission> r{"Submission",
                                    Unknown::Skip,
                                    {field<&Submission::category>("category"),
                                     field<&Submission::message>("message"),
                                     field<&Submission::email>("email", Mode::OptionalTrailing),
                                     defaulted<&Submission::include_context>("include_context")}};
  return r;
}

std::optional<std::string> check_submission(const Submission& s) {
  std::string category = trim_white_space(s.category);
  if (category != "bug" && category != "feature" && category != "feedback")
    return "category must be bug, feature or feedback";
  std::string message = trim_white_space(s.message);
  if (message.empty()) return "message is required";
  std::size_t scalars = 0;
  for (unsigned char c : message)
    if ((c & 0xc0) != 0x80) ++scalars;
  if (scalars > 10000) return "message must be 10000 characters or less";
  return std::nullopt;
}

const Record<PersistRequest>& PersistRequest::record() {
  static const Record<PersistRequest> r{"PersistRequest",
                                        Unknown::Skip,
                                        {field<&PersistRequest::attachment_id>("attachment_id", Mode::OptionalTrailing),
                                         field<&PersistRequest::conversation_id>("conversation_id", Mode::OptionalTrailing),
                                         defaulted<&PersistRequest::sha256>("sha256"),
                                         defaulted<&PersistRequest::mime>("mime"),
                                         defaulted<&PersistRequest::name>("name"),
                                         field<&PersistRequest::kind>("kind", Mode::OptionalTrailing),
                                         defaulted<&PersistRequest::gpu>("gpu"),
                                         defaulted<&PersistRequest::elapsed_ms>("elapsed_ms"),
                                         field<&PersistRequest::report>("report")}};
  return r;
}

}  // namespace quillet::manager::records
