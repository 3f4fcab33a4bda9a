/*
 * Looks up built pages in the generated index and decompresses them from the shared blob.
 * find_embedded_file binary-searches the index by path, which works only because the index is
 * sorted by path. read_embedded_file inflates the found entry's byte range into a buffer of its
 * recorded size. mime_type_for picks a content type from the path's extension alone.
 */
#include "platform/linux/embedded_pages.h"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <utility>

namespace qm::platform::linux_shell {

const EmbeddedFile* find_embedded_file(std::string_view path)
{
    auto files = embedded_files();
    // lower_bound finds the first entry whose path is not less than the wanted one. The equality
    // check after it turns a near miss into nullptr, such as "/index" landing on "/index.html".
    auto found = std::lower_bound(files.begin(), files.end(), path,
        [](const EmbeddedFile& file, std::string_view wanted) { return file.path < wanted; });
    if (found == files.end() || found->path != path)
        return nullptr;
    return &*found;
}

Result<std::string> read_embedded_file(const EmbeddedFile& file)
{
    std::string bytes(file.size, '\0');
    std::size_t decoded_size = bytes.size();
    // The output buffer has exactly the recorded decompressed size, so a stream that would inflate
    // to more than that fails instead of growing. A stream that inflates to less is caught by the
    // size comparison below.
    auto status = BrotliDecoderDecompress(file.compressed_size, embedded_blob() + file.offset,
        &decoded_size, reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.size)
        return Error("the embedded file " + std::string(file.path) + " is damaged");
    return bytes;
}

std::string_view mime_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types { {
        { ".html", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".json", "application/json" },
        { ".map", "application/json" },
        { ".wasm", "application/wasm" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".webp", "image/webp" },
        { ".gif", "image/gif" },
        { ".svg", "image/svg+xml" },
        { ".ico", "image/x-icon" },
        { ".mp4", "video/mp4" },
        { ".webm", "video/webm" },
        { ".glb", "model/gltf-binary" },
        { ".riv", "application/octet-stream" },
        { ".woff2", "font/woff2" },
        { ".txt", "text/plain" },
    } };
    auto dot = path.rfind('.');
    // The dot counts only when no slash follows it. So "/v1.2/readme" has no extension and gets
    // octet-stream, while "/assets/main.js" yields ".js". The comparison is case-sensitive, so
    // ".PNG" matches nothing.
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
        auto extension = path.substr(dot);
        for (auto& [known, type] : types)
            if (known == extension)
                return type;
    }
    return "application/octet-stream";
}

}
