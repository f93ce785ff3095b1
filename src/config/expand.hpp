#pragma once
// References in configuration values: ${NAME}, ${NAME:-default}, ${file:path} (the path may
// name one variable: ${file:${CREDENTIALS_DIRECTORY}/k.key}) and $$ for a literal $. Expansion
// runs once, on the parsed tree, before the tree is decoded.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "config/yaml_decode.hpp"

namespace aster {

// Referenced files larger than this are refused.
inline constexpr size_t kMaxReferencedFileBytes = 1u << 20;

// True when raw contains "${" or "$$".
bool HasReference(std::string_view raw);

// Expands one text value.
Result<std::string> Expand(std::string_view s);

// Resolves the text between "${" and "}".
Result<std::string> resolve(std::string_view ref);

// Not empty, only ASCII letters, digits and "_", not starting with a digit.
bool validName(std::string_view s);

// Expands every text scalar of the tree in place (mapping keys and aliases excepted); n is
// taken as the document's root, which tells where the secret keys are.
Status expandNode(yaml::Node& n);

// Reads a whole file of at most maxBytes. Errors read "open <path>: <reason>" or
// "read <path>: <reason>"; notExist (when given) tells whether the file is missing.
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes, bool* notExist = nullptr);

}  // namespace aster
