#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace tessaline::base {

namespace {

constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> table{};
    table.fill(kInvalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto kDecode = decodeTable();

}  // namespace

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (padding == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" style
        uint32_t group = 0;
        for (std::size_t j = 0; j < 4 - padding; ++j) {
            const int8_t value = kDecode[static_cast<unsigned char>(text[i + j])];
            if (value == kInvalid) return std::nullopt;
            group |= static_cast<uint32_t>(value) << (18 - 6 * j);
        }
        // Bits below the last whole byte must be zero, so each text decodes from one encoding only.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
    }
    return out;
}

}  // namespace tessaline::base
