/*
 * Turns embedded JSON documents into a map of recipes. Placeholders are replaced in the raw text
 * before decoding, so a value may stand anywhere in a document, and the first document that fails
 * ends the load.
 */
#include "shared/config/embedded_recipes.h"

#include <algorithm>
#include <vector>

#include "foundation/json/decode.h"
#include "foundation/text/format.h"
#include "shared/config/settings.h"

namespace qel::config {

std::string ExpandRecipePlaceholders(std::string_view document) {
  std::string text(document);
  for (const auto& [placeholder, value] : kRecipePlaceholders) {
    // The search resumes after the inserted value, so a value that contains its own placeholder
    // cannot loop forever.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

Expected<std::map<std::string, Recipe>> LoadRecipes(std::span<const EmbeddedFile> files) {
  std::vector<const EmbeddedFile*> paths;
  for (const EmbeddedFile& file : files) {
    if (file.path.ends_with(".json")) paths.push_back(&file);
  }
  // The order decides which document wins when two share a key, whatever order the caller passed.
  std::sort(paths.begin(), paths.end(),
            [](const EmbeddedFile* a, const EmbeddedFile* b) { return a->path < b->path; });
  std::map<std::string, Recipe> recipes;
  for (const EmbeddedFile* file : paths) {
    Recipe recipe;
    if (auto status = json::Unmarshal(ExpandRecipePlaceholders(file->data), recipe); !status) {
      return Unexpected(text::Sprintf("error unmarshalling recipe yaml: %v", status.error()));
    }
    // Copied first, because the next call moves the whole recipe away, Key included.
    std::string key = recipe.Key;
    recipes.insert_or_assign(std::move(key), std::move(recipe));
  }
  return recipes;
}

Expected<std::map<std::string, Recipe>> GetEmbeddedRecipes() {
  return LoadRecipes(EmbeddedRecipeFiles());
}

}  // namespace qel::config
