#include "frontend/assets.hpp"

#include <algorithm>

namespace tessaline::frontend {

const Asset* findAsset(std::string_view target) {
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path == "/") path = "/index.html";
    const auto files = assets();
    const auto it = std::ranges::lower_bound(files, path, {}, &Asset::path);
    return it != files.end() && it->path == path ? &*it : nullptr;
}

std::string_view trayText(std::string_view language, std::string_view key) {
    const auto texts = trayTexts();
    const auto find = [&](std::string_view lang) {
        return std::ranges::find_if(texts, [&](const TrayText& t) { return t.language == lang && t.key == key; });
    };
    if (auto it = find(language); it != texts.end()) return it->text;
    if (auto it = find("en"); it != texts.end()) return it->text;
    return {};
}

}  // namespace tessaline::frontend
