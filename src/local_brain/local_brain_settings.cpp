/*
 * Builds the local-brain file locations: runtime_archive takes the archive's file name from the
 * runtime URL, and the default settings join the data folder with the build's URLs and digests.
 * The digests are lowercased so they can match the lowercase hex that the download computes.
 */
#include "local_brain/local_brain_settings.h"

#include "local_brain/build_settings.h"

#include <algorithm>
#include <cctype>

namespace qm::local_brain {

namespace {

std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}

std::filesystem::path LocalBrainSettings::runtime_archive() const
{
    std::string_view url = runtime.url;
    url = url.substr(0, url.find_first_of("?#"));
    auto slash = url.rfind('/');
    auto name = slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
    return dir
        / (name.empty() || name == "." || name == ".." ? std::string("runtime.tar.gz")
                                                       : std::string(name));
}

LocalBrainSettings default_local_brain_settings(const std::filesystem::path& data_folder)
{
    LocalBrainSettings settings;
    settings.dir = data_folder / local_brain_folder_name;
    settings.runtime = { build::runtime_url, lowercase(build::runtime_sha256) };
    settings.model = { build::model_url, lowercase(build::model_sha256) };
    settings.server_path = build::server_path;
    return settings;
}

}
