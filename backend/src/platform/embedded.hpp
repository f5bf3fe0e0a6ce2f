#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto::platform {

// One file built into the executable, Brotli-compressed.
struct embedded_file {
    const char* path;
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t size;
};

namespace generated {
extern const std::span<const embedded_file> page_files;  // the page, served over the app's URI scheme
extern const std::span<const embedded_file> shell_files; // the shell's own resources (bridge glue, icon)
} // namespace generated

// The page file at `path` ("/index.html"), or null when the page has no such file.
const embedded_file* find_page_file(std::string_view path);

// The shell resource named `name`; it must exist.
const embedded_file& shell_file(std::string_view name);

// The file's original bytes; nullopt only if the embedded data is corrupt.
std::optional<std::string> decompress(const embedded_file& file);

// The content type served for a page path: HTML, CSS, JavaScript or plain text.
std::string_view content_type_for(std::string_view path);

} // namespace velto::platform
