#pragma once

// The built pages, embedded at build time by tools/embed_pages: every file of the Vite output,
// Brotli-compressed, in one blob linked through the assembler. The index is generated too.

#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::platform::linux_shell {

struct EmbeddedFile {
    // "/index.html", "/assets/main-1a2b3c.js"
    std::string_view path;
    std::size_t offset;
    std::size_t compressed_size;
    std::size_t size;
};

// Sorted by path. Defined in the generated index.
std::span<const EmbeddedFile> embedded_files();
const std::uint8_t* embedded_blob();

const EmbeddedFile* find_embedded_file(std::string_view path);
// The file's bytes, decompressed.
Result<std::string> read_embedded_file(const EmbeddedFile&);
// "text/javascript" for .js, "application/wasm" for .wasm, and so on; octet-stream when unknown.
std::string_view mime_type_for(std::string_view path);

}
