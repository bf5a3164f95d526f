#pragma once
// Readers of "word/comments.xml" and "word/commentsExtended.xml": the
// comments as records (text = the paragraphs' texts joined with "\n"),
// then their reply parents and resolved state. Neither fails: bad XML ends
// the reading and what was read stays.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "carrel/containers.hpp"

namespace quillet::carrel {

struct ImportedComment {
  CommentRecord record;
  std::vector<std::string> paragraph_ids;  // "w14:paraId" of its paragraphs
};

std::vector<ImportedComment> read_comments_part(std::string_view xml);
void apply_extended_comments(std::string_view xml, std::span<ImportedComment> comments);

// First characters of the author's first two words, upper-cased.
std::string initials_from_author(std::string_view author);

}  // namespace quillet::carrel
