// The nine built-in recipe documents, embedded in the binary at build time
// from recipes/*.json.
//
// Reentrant: the documents are read afresh on every call.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "shared/config/recipe.h"

namespace qel::config {

// One file of an embedded folder.
struct EmbeddedFile {
  std::string_view path;  // "recipes/bandwidth.json"
  std::string_view data;
};

// The embedded "recipes" folder, in lexical order of paths (generated).
std::span<const EmbeddedFile> EmbeddedRecipeFiles();

// The built-in recipes by key. Fails with "error unmarshalling recipe yaml: "
// followed by the decoder's message when a document does not decode (no
// partial map).
Expected<std::map<std::string, Recipe>> GetEmbeddedRecipes();

// The recipes of `files`: every path ending in ".json", in lexical order of
// paths, decoded after the placeholders of settings.h are replaced; a later
// document with the same key replaces an earlier one. Fails as
// GetEmbeddedRecipes does.
Expected<std::map<std::string, Recipe>> LoadRecipes(std::span<const EmbeddedFile> files);

// A built-in document's text with its placeholders replaced by their settings.
std::string ExpandRecipePlaceholders(std::string_view document);

}  // namespace qel::config
